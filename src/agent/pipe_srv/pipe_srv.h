// The named-pipe job intake: one reader thread serving several instances of
// the pipe, a queue handed out oldest first within per-user bounds, and a pool
// of eight work threads calling the handler.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "common/contracts.h"
#include "common/owned.h"
#include "agent/pipe_srv/job_queue.h"
#include "agent/tools/token_user.h"

// Who sent a message, as the reader saw it while the client was connected.
struct pipe_client {
    // The client thread's token (query, duplicate and impersonate access), or
    // null when it could not be read. The server owns it; a handler that keeps
    // it duplicates it.
    HANDLE token;
    // The client's process itself runs as LocalSystem: a token alone can be
    // borrowed, the process's own account cannot.
    bool process_is_system;
};

using pipe_handler = int (*)(const wchar_t* message, const pipe_client& client);

namespace pipe_limits {
// Instances of the pipe, all created at the start so that no other process can
// add one: a client that connects and stays silent holds only its own.
constexpr size_t kInstances = 16;
// Connections that the clients of one account other than LocalSystem and
// the administrators hold at once; further ones are dropped at once.
constexpr size_t kConnectionsPerAccount = 4;
}  // namespace pipe_limits

// The connected client's account, read from its process when it connects.
struct pipe_sender {
    // The account's SID as text; empty when the process could not be read.
    wchar_t sid[kSidTextUnits];
    // LocalSystem or an administrator: never held back.
    bool privileged;
    bool process_is_system;
};

// One instance of the pipe and the state of its one pending operation.
struct pipe_instance {
    enum class phase { idle, listening, reading };
    owned::unique_file pipe;
    OVERLAPPED overlapped;
    phase at;
    bool pending;    // its completion is still to come through the port
    bool cancelled;  // the read was cut off at its time limit
    // An operation that completes at once posts nothing to the port.
    bool completes_inline;
    ULONGLONG read_deadline;  // a silent client is dropped then
    pipe_sender sender;
    wchar_t units[8192 / sizeof(wchar_t)];  // the receive buffer
};

// The record owns every handle it opens; each closes with its owner, threads
// only once they have ended or been cut off (pipe_srv_stop, pipe_srv_destroy).
struct pipe_server {
    // Serialises run, stop and destroy; an abandoned one (its holder was cut
    // off) is held like any other.
    owned::unique_handle state_mutex;
    std::vector<owned::unique_handle> work_threads;
    owned::unique_handle reader_thread;
    owned::unique_handle stop_event;
    // Null after a failed init only.
    std::unique_ptr<job_queue> queue;
    bool stopped;
    pipe_handler handler;
    // The pipe's instances, created by pipe_srv_run (so that a start fails
    // when the name can't be had) and closed once the reader has ended; the
    // first is the one created with the first-instance flag.
    std::vector<pipe_instance> instances;
    // The instances' completions; the stop posts pipe_srv_stop_key to it.
    owned::unique_handle completion_port;
};

constexpr ULONG_PTR pipe_srv_stop_key = ~ULONG_PTR{0};

// The routine that pipe_srv_run installs as `handler`. The service registers its
// job dispatch here at start-up, so this module never links the job pipeline;
// tests register their own. pipe_srv_run fails while none is registered.
void pipe_srv_set_default_handler(pipe_handler handler);

// jobs_per_user: work threads one named user's jobs hold at once (1 to
// pipe_limits::kPoolSize; anything else takes the default).
pipe_server* pipe_srv_init(unsigned jobs_per_user = pipe_limits::kDefaultJobsPerUser);
bool pipe_srv_run(pipe_server* server);
void pipe_srv_stop(pipe_server* server);
void pipe_srv_destroy(pipe_server** server);
unsigned __stdcall pipe_srv_read_pipe_proc(void* server);
unsigned __stdcall pipe_srv_work_proc(void* server);
