// What the agent does with one job message.
#pragma once

#include <windows.h>

#include "agent/pipe_srv/pipe_srv.h"

// client: who sent the message, as the pipe reader saw it.
int processing(const wchar_t* message, const pipe_client& client);
