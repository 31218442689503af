#define LOG_MODULE "..\\src\\tools"
#include "diag/log.h"

#include "agent/tools/launch.h"

#include <userenv.h>

#include <algorithm>
#include <cwchar>

#include "common/owned.h"
#include "agent/tools/format_fitting.h"
#include "agent/tools/session_api.h"
#include "agent/tools/sessions.h"

namespace {

// The call that kept a program from starting, with the thread's last-error
// value; exec_user_app() logs it.
enum class start_failure { none, user_token, primary_token, environment, process };

// Starts the program as the user logged on in the session, with that user's
// environment. The owners release token and environment on every path.
start_failure start_as_session_user(uint32_t session_id, const wchar_t* application,
                                    wchar_t* command_line, STARTUPINFOW& startup,
                                    PROCESS_INFORMATION& started) {
    owned::unique_handle user_token;
    if (!session_api().query_user_token(session_id, user_token.put())) {
        return start_failure::user_token;
    }
    owned::unique_handle primary_token;
    if (!DuplicateTokenEx(user_token.get(), MAXIMUM_ALLOWED, nullptr, SecurityIdentification,
                          TokenPrimary, primary_token.put())) {
        return start_failure::primary_token;
    }
    owned::unique_environment environment;
    if (!CreateEnvironmentBlock(environment.put(), primary_token.get(), FALSE)) {
        return start_failure::environment;
    }
    if (!CreateProcessAsUserW(primary_token.get(), application, command_line, nullptr, nullptr,
                              FALSE, CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS,
                              environment.get(), nullptr, &startup, &started)) {
        return start_failure::process;
    }
    return start_failure::none;
}

// The service's own context: its token, environment and current directory.
start_failure start_in_own_context(const wchar_t* application, wchar_t* command_line,
                                   STARTUPINFOW& startup, PROCESS_INFORMATION& started) {
    if (!CreateProcessW(application, command_line, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                        nullptr, nullptr, &startup, &started)) {
        return start_failure::process;
    }
    return start_failure::none;
}

// Sleeps, or waits on pause_end when the caller gave one.
void pause_for(DWORD ms, HANDLE pause_end) {
    if (pause_end) {
        WaitForSingleObject(pause_end, ms);
    } else {
        Sleep(ms);
    }
}

}  // namespace

bool exec_user_app(uint32_t session_id, const wchar_t* application, wchar_t* command_line,
                   HANDLE* process, const launch_options& options) {
    SetLastError(0);
    if (command_line == nullptr || process == nullptr) {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER, "exec_user_app(): incorrect input parameters.");
        return false;
    }

    const bool self_session = session_id == kSelfSession;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (options.hide_window || self_session) {
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
    }

    owned::process_info started;
    switch (self_session ? start_in_own_context(application, command_line, startup, *started.put())
                         : start_as_session_user(session_id, application, command_line, startup,
                                                 *started.put())) {
        case start_failure::none:
            break;
        case start_failure::user_token:
            LOG_ERROR("exec_user_app(): failed to WTSQueryUserToken().");
            return false;
        case start_failure::primary_token:
            LOG_ERROR("exec_user_app(): failed to DuplicateTokenEx().");
            return false;
        case start_failure::environment:
            LOG_ERROR("exec_user_app(): failed to CreateEnvironmentBlock().");
            return false;
        case start_failure::process:
            // Both contexts report the same message, so the log reads alike either way.
            LOG_ERROR("exec_user_app(): failed to CreateProcessAsUser().");
            return false;
    }

    // A program without a message queue (a console program) cannot be waited
    // for: the fixed pause then gives it the same time to come up, unless the
    // pause's end (the service stopping) comes first.
    if (options.wait_for_idle) {
        const DWORD timeout = (std::min)(options.idle_timeout, kMaxIdleWaitMs);
        switch (WaitForInputIdle(started.process(), timeout)) {
            case 0:
                break;
            case WAIT_TIMEOUT:
                LOG_WARNING("exec_user_app(): failed to WaitForInputIdle(): wait timeout.");
                break;
            default:
                LOG_ERROR(
                    "exec_user_app(): failed to WaitForInputIdle(): wait failed. Use Sleep().");
                pause_for(timeout, options.pause_end);
                break;
        }
    }
    *process = started.release_process();
    return true;
}

bool exec_user_app(uint32_t session_id, wchar_t* command_line, HANDLE* process,
                   const launch_options& options) {
    return exec_user_app(session_id, nullptr, command_line, process, options);
}

bool installed_program::locate(const wchar_t* install_dir, const wchar_t* program) {
    if (!format_fitting(path_, L"%ls\\%ls", install_dir, program)) return false;
    const bool has_blank = std::wcspbrk(path_, L" \t") != nullptr;
    return format_fitting(command_name_, has_blank ? L"\"%ls\"" : L"%ls", path_);
}
