// Hands a finished job to the user's client program as the per-user settings direct.
// run_client_app reads the basic group and the machine-wide installation directory, then applies
// "Application: Skip". It then either starts the client with the job ini path on its command line
// or relays that path to an open window through winrelay.exe. The relay tries once; only when
// winrelay reports no window does it start the client without the job, wait for it to go idle, and
// relay a second time. The delivery object borrows the settings and strings owned by
// run_client_app, so it lives only inside that call.
#define LOG_MODULE "..\\src\\Service"
#include "diag/log.h"

#include "agent/Service/job/client_delivery.h"

#include "agent/Service/job/job_ini.h"
#include "agent/Service/job/program_wait.h"
#include "agent/Service/state/service_state.h"
#include "common/contracts.h"
#include "common/owned.h"
#include "agent/regtools/settings_key.h"
#include "agent/tools/format_fitting.h"
#include "agent/tools/launch.h"

namespace {

// Size in UTF-16 units of each command-line buffer; when format_fitting reports false, the launch
// ends with a logged error.
constexpr size_t kCommandLineUnits = 1024;
// Idle wait used for the relay fall-back when no "Timeout" value can be read.
constexpr DWORD kDefaultTimeoutMs = 5000;

// The warning of each skip of "Application: Skip".
constexpr skip_warning kSkipWarnings[] = {
    {spool_skip::always, "run_client_app(): exec client for EMF/RAW data was skipped."},
    {spool_skip::emf, "run_client_app(): exec client app for EMF data was skipped."},
    {spool_skip::raw, "run_client_app(): exec client app for RAW data was skipped."},
};

// The group every delivery needs, whatever its mode; taken whole from the
// user's copy of the settings key or from the machine-wide one.
class basic_settings {
public:
    // The accessors index this list in order: string(0) is the application, dword(1) the mode,
    // string(2) the title and dword(3) the message id. "Output Directory" is read along with them
    // but has no accessor here.
    basic_settings(const wchar_t* settings_key_name, uint32_t session_id)
        : group_(settings_key_name, settings_home::user, session_id,
                 {{L"Client Application", REG_SZ},
                  {L"Transfer Mode", REG_DWORD},
                  {L"Target window title", REG_SZ},
                  {L"Message ID", REG_DWORD},
                  {L"Output Directory", REG_SZ}}) {}

    bool read() { return group_.read(); }
    const wchar_t* client_application() const { return group_.string(0); }
    DWORD transfer_mode() const { return group_.dword(1); }
    const wchar_t* window_title() const { return group_.string(2); }
    // Stored unsigned; winrelay takes it signed, so 4294967295 travels as -1.
    int32_t message_id() const { return static_cast<int32_t>(group_.dword(3)); }

private:
    settings_group group_;
};

// One REG_DWORD value, per user with the machine-wide fall-back.
bool read_user_dword(const wchar_t* settings_key_name, const wchar_t* name, uint32_t session_id,
                     DWORD* value) {
    // A one-value group, so dword(0) is that value. On failure *value keeps what the caller
    // stored, which is how the 5000 ms timeout and the skip of 0 survive.
    settings_group group(settings_key_name, settings_home::user, session_id, {{name, REG_DWORD}});
    if (!group.read()) return false;
    *value = group.dword(0);
    return true;
}

// A job's delivery once its settings are read.
class delivery {
public:
    delivery(const basic_settings& settings, const wchar_t* install_dir,
             const wchar_t* settings_key_name, const wchar_t* job_ini_path, uint32_t session_id)
        : settings_(settings),
          install_dir_(install_dir),
          settings_key_name_(settings_key_name),
          job_ini_path_(job_ini_path),
          session_id_(session_id) {}

    // Transfer mode 0: the client gets the job on its command line and runs on
    // its own.
    void start_client_with_job() const {
        owned::unique_handle client;
        // The handle is released on return; nothing waits for the client.
        start_client(true, launch_options::shown(), client);
    }

    // Transfer mode 1: hand the job to the open window; when there is none,
    // start the client, give it time to open its window and try once more.
    void relay_to_window() const {
        DWORD timeout_ms = kDefaultTimeoutMs;
        LOG_TRACE("run_client_app()", "read_reg_settings()");
        if (!read_user_dword(settings_key_name_, L"Timeout", session_id_, &timeout_ms)) {
            LOG_WARNING(
                "run_client_app(): failed to get \"Timeout\" value via registry key. "
                "Use default timeout value.");
        }

        // A delivered job or a shown help ends the delivery. Any code other than kRelayNoWindow is
        // logged with no retry.
        const uint32_t first = relay();
        if (first == contracts::kRelayDelivered || first == contracts::kRelayHelpShown) return;
        if (first != contracts::kRelayNoWindow) {
            LOG_ERROR_CODE(first, "run_client_app(): failed to exec_winrelay().");
            return;
        }

        // The client keeps running; only its handle is closed.
        owned::unique_handle client;
        // A stop ends the pause that stands in for the client's idle wait.
        if (!start_client(false, launch_options::wait_idle(timeout_ms, terminate_event()),
                          client)) {
            return;
        }
        // On the second try only kRelayDelivered counts; even a second kRelayNoWindow is logged as
        // an error.
        const uint32_t second = relay();
        if (second != contracts::kRelayDelivered) {
            LOG_ERROR_CODE(second, "run_client_app(): failed to exec_winrelay().");
        }
    }

private:
    // With the job, the job ini path follows the "Client Application" value;
    // without it, the value stands alone.
    bool start_client(bool with_job, const launch_options& options,
                      owned::unique_handle& client) const {
        wchar_t command_line[kCommandLineUnits];
        const wchar_t* const application = settings_.client_application();
        // With the job, an application value a and a job path p give: a "p". The application value
        // is passed as stored, without added quotes.
        const bool fits =
            with_job ? format_fitting(command_line, L"%ls \"%ls\"", application, job_ini_path_)
                     : format_fitting(command_line, L"%ls", application);
        if (!fits) {
            LOG_ERROR("run_client_app(): failed to format_fitting().");
            return false;
        }
        LOG_TRACE("run_client_app()", "exec_user_app()");
        // exec_user_app fills client through put(); the options choose a shown window or the idle
        // wait.
        if (!exec_user_app(session_id_, command_line, client.put(), options)) {
            LOG_ERROR("run_client_app(): failed to exec_user_app().");
            return false;
        }
        return true;
    }

    // Gives winrelay's exit code, or a failure code when winrelay could not be run or waited for.
    uint32_t relay() const {
        LOG_TRACE("run_client_app()", "exec_winrelay()");
        return exec_winrelay(install_dir_, settings_.window_title(), settings_.message_id(),
                             job_ini_path_, session_id_);
    }

    // Borrowed, like the strings below: all point into run_client_app's locals and arguments.
    const basic_settings& settings_;
    const wchar_t* install_dir_;
    const wchar_t* settings_key_name_;
    const wchar_t* job_ini_path_;
    uint32_t session_id_;
};

}  // namespace

// Returns false only for a null argument or unreadable settings or installation directory. A
// skipped job, an unsupported mode or a failed delivery still returns true.
bool run_client_app(const wchar_t* job_ini_path, const wchar_t* settings_key_name,
                    uint32_t session_id) {
    if (job_ini_path == nullptr || settings_key_name == nullptr) {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER, "run_client_app(): invalid input parameter.");
        return false;
    }
    basic_settings settings(settings_key_name, session_id);
    LOG_TRACE("run_client_app()", "read_reg_settings(): basic settings");
    if (!settings.read()) {
        LOG_ERROR("run_client_app(): failed to read_reg_settings().");
        return false;
    }
    // "Installation Directory" has no per-user copy.
    settings_group install_dir(settings_key_name, settings_home::machine, session_id,
                               {{L"Installation Directory", REG_SZ}});
    LOG_TRACE("run_client_app()", "reg_read_records(dir)");
    if (!install_dir.read()) {
        LOG_ERROR(
            "run_client_app(): failed to get \"Installation Directory\" value via HKLM hive.");
        return false;
    }

    DWORD skip = 0;  // stays 0 when it can't be read
    read_user_dword(settings_key_name, L"Application: Skip", session_id, &skip);
    // job_skip weighs the skip value against the job ini path. A matching entry in kSkipWarnings
    // means the job is skipped, logged and counted as handled.
    if (const char* warning = skip_warning_for(job_skip(skip, job_ini_path), kSkipWarnings)) {
        LOG_WARNING(warning);
        return true;
    }

    const delivery job(settings, install_dir.string(0), settings_key_name, job_ini_path,
                       session_id);
    // The stored DWORD is cast straight to the enum; a value outside its enumerators reaches the
    // default branch.
    switch (static_cast<contracts::transfer_mode>(settings.transfer_mode())) {
        case contracts::transfer_mode::start_client:
            job.start_client_with_job();
            break;
        case contracts::transfer_mode::relay:
            job.relay_to_window();
            break;
        case contracts::transfer_mode::none:
            break;
        case contracts::transfer_mode::clipboard:
            LOG_WARNING("run_client_app(): unsupported transfer mode: through clipboard.");
            break;
        case contracts::transfer_mode::pipe:
            LOG_WARNING("run_client_app(): unsupported transfer mode: through pipe.");
            break;
        default:
            LOG_WARNING("run_client_app(): unknown transfer mode.");
            break;
    }
    return true;
}

// Returns winrelay's exit code, which relay_to_window compares with kRelayDelivered,
// kRelayHelpShown and kRelayNoWindow. When winrelay cannot be started, waited on or read, it
// returns a failure code instead.
uint32_t exec_winrelay(const wchar_t* install_dir, const wchar_t* window_title, int32_t message_id,
                       const wchar_t* job_ini_path, uint32_t session_id) {
    if (install_dir == nullptr || window_title == nullptr || job_ini_path == nullptr) {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER, "exec_winrelay(): invalid input parameter.");
        return ERROR_INVALID_PARAMETER;
    }
    installed_program program;
    wchar_t command_line[kCommandLineUnits];
    // A failed lookup and a failed format share one log line; either way GetLastError is turned
    // into a relay failure code.
    if (!program.locate(install_dir, L"winrelay.exe") ||
        !format_fitting(command_line, contracts::kRelayCommandFormat, program.command_name(),
                        static_cast<int>(message_id), window_title, job_ini_path)) {
        LOG_ERROR("exec_winrelay(): failed to format_fitting().");
        return contracts::relay_failure_code(GetLastError());
    }
    LOG_TRACE("exec_winrelay()", "exec_user_app()");
    owned::unique_handle process;
    // Started hidden in the user's session; the handle is kept to wait on and to read the exit
    // code.
    if (!exec_user_app(session_id, program.path(), command_line, process.put(),
                       launch_options::hidden())) {
        LOG_ERROR("exec_winrelay(): failed to exec_user_app().");
        return contracts::relay_failure_code(GetLastError());
    }

    // A stop returns kRelayFailed at once while winrelay keeps running.
    switch (wait_for_program(process.get())) {
        case program_wait::terminating:
            // winrelay is not ended: it finishes its one delivery by itself.
            LOG_WARNING("exec_winrelay(): terminate event happens.");
            return contracts::kRelayFailed;
        case program_wait::ended: {
            DWORD exit_code = 0;
            if (!GetExitCodeProcess(process.get(), &exit_code)) {
                LOG_ERROR("exec_winrelay(): failed to GetExitCodeProcess().");
                return contracts::relay_failure_code(GetLastError());
            }
            // The exit code is returned as it is, so it must match the contracts' relay codes.
            return exit_code;
        }
        default:
            LOG_ERROR("exec_winrelay(): failed to WaitForMultipleObjects().");
            return contracts::kRelayFailed;
    }
}
