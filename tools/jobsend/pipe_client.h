// Client side of the job pipe: one connection, one message, one write.
#pragma once

#include <windows.h>

#include <string>

#include "common/owned.h"

namespace job_pipe {

enum class send_result { sent, no_pipe, timed_out, not_service, failed };

// Who serves a connected pipe, set against the service manager's word.
struct server_check {
    enum verdict {
        service,        // the server is the service's process
        other_process,  // the service runs, in another process
        not_running,    // the service has no process
        unknown,        // a query failed; error holds its code
    };
    verdict result = unknown;
    DWORD server_pid = 0;   // the pipe's server process
    DWORD service_pid = 0;  // the service's process, 0 while it has none
    DWORD error = 0;
};

// Opens the job pipe for writing. While the one instance is busy it waits for
// it (WaitNamedPipe) and tries again, for at most timeout_ms in all. On
// failure the last-error value holds the reason.
send_result open(DWORD timeout_ms, owned::unique_file& pipe);

// Checks that the server at the other end of the connected pipe is the
// process that the service manager reports for the service "Agent". Needs
// only the open pipe and the service's SERVICE_QUERY_STATUS right, which its
// default permissions grant to interactive users and services as well.
server_check check_server(HANDLE pipe);

// Opens the pipe and writes the bytes as one message, whoever serves it: for
// the tests and benchmarks, which drive pipe servers of their own as well.
send_result send(const void* bytes, DWORD size, DWORD timeout_ms);

// The text as UTF-16LE units, without a terminator, whoever serves the pipe.
send_result send_text(const std::wstring& text, DWORD timeout_ms);

// As send_text, but writes only after check_server() found the service at
// the other end; otherwise not_service, with the check's outcome in checked.
send_result send_text_to_service(const std::wstring& text, DWORD timeout_ms, server_check& checked);

// Waits until a server has created the pipe, for at most timeout_ms; a server
// creates it just after it starts.
bool wait_for_pipe(DWORD timeout_ms);

}  // namespace job_pipe
