#include "jobsend/pipe_client.h"

#include <algorithm>

#include "common/contracts.h"

namespace job_pipe {
namespace {

// The system's default wait for a pipe instance.
constexpr ULONGLONG kWaitSliceMs = 50;

}  // namespace

send_result open(DWORD timeout_ms, owned::unique_file& pipe) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        // Only what writing needs: an ordinary user is granted no more.
        pipe.reset(CreateFileW(contracts::kJobPipeName, contracts::kJobPipeClientAccess, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr));
        if (pipe) return send_result::sent;
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return send_result::no_pipe;
        if (GetLastError() != ERROR_PIPE_BUSY) return send_result::failed;

        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return send_result::timed_out;
        }
        // Another client holds the instance. The wait is short because a wake-up
        // can be missed when the instance frees up just before the wait starts
        // (seen under Wine), and several clients race for the one instance anyway.
        const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kWaitSliceMs));
        if (!WaitNamedPipeW(contracts::kJobPipeName, slice) &&
            GetLastError() == ERROR_FILE_NOT_FOUND) {
            return send_result::no_pipe;
        }
    }
}

server_check check_server(HANDLE pipe) {
    server_check check;
    // The server first: the process that the service manager names afterwards
    // is alive, and while the service runs nobody else can add an instance to
    // its pipe, so a match can't come from an ended process whose id the
    // service got later.
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server)) {
        check.error = GetLastError();
        return check;
    }
    check.server_pid = server;
    const owned::unique_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    const owned::unique_service service(
        manager ? OpenServiceW(manager.get(), contracts::kServiceName, SERVICE_QUERY_STATUS)
                : nullptr);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!service ||
        !QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
        check.error = GetLastError();
        return check;
    }
    check.service_pid = status.dwProcessId;
    if (check.service_pid == 0) {
        check.result = server_check::not_running;
    } else {
        check.result = check.service_pid == check.server_pid ? server_check::service
                                                             : server_check::other_process;
    }
    return check;
}

namespace {

send_result write_message(HANDLE pipe, const void* bytes, DWORD size) {
    DWORD written = 0;
    if (!WriteFile(pipe, bytes, size, &written, nullptr)) return send_result::failed;
    if (written != size) {
        SetLastError(ERROR_WRITE_FAULT);
        return send_result::failed;
    }
    return send_result::sent;
}

DWORD byte_size(const std::wstring& text) {
    return static_cast<DWORD>(text.size() * sizeof(wchar_t));
}

}  // namespace

send_result send(const void* bytes, DWORD size, DWORD timeout_ms) {
    owned::unique_file pipe;
    const send_result opened = open(timeout_ms, pipe);
    if (opened != send_result::sent) return opened;
    return write_message(pipe.get(), bytes, size);
}

send_result send_text(const std::wstring& text, DWORD timeout_ms) {
    return send(text.data(), byte_size(text), timeout_ms);
}

send_result send_text_to_service(const std::wstring& text, DWORD timeout_ms,
                                 server_check& checked) {
    owned::unique_file pipe;
    const send_result opened = open(timeout_ms, pipe);
    if (opened != send_result::sent) return opened;
    // Checked on the connection that carries the write, before it: a server
    // that could impersonate the producer only can once it has read from it,
    // and a service that restarts meanwhile breaks this connection, so the
    // write then fails instead of reaching whoever serves the name next.
    checked = check_server(pipe.get());
    if (checked.result != server_check::service) {
        SetLastError(checked.error ? checked.error : ERROR_ACCESS_DENIED);
        return send_result::not_service;
    }
    return write_message(pipe.get(), text.data(), byte_size(text));
}

bool wait_for_pipe(DWORD timeout_ms) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            SetLastError(ERROR_SEM_TIMEOUT);
            return false;
        }
        // Waits for a busy instance, but fails at once while there is none.
        if (WaitNamedPipeW(contracts::kJobPipeName, static_cast<DWORD>(deadline - now)))
            return true;
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
        Sleep(5);
    }
}

}  // namespace job_pipe
