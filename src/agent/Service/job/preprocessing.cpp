// Runs a preprocessing program set up in the user's settings over a print job, as the user of the
// job's session. run_preprocessing reads the enabled flag and the program from the settings key,
// then checks the job's spool type against a separate Skip value. A matching skip logs its warning
// and lets the job go on. Otherwise it starts the program, shown, with the quoted job ini path and
// blocks until the program ends or the terminate event is set. Only a bad argument, a command line
// that does not fit, a failed launch, a failed wait or a terminate make the result false.
#define LOG_MODULE "..\\src\\Service"
#include "diag/log.h"

#include "agent/Service/job/job_ini.h"
#include "agent/Service/job/program_wait.h"
#include "agent/Service/job/preprocessing.h"
#include "common/owned.h"
#include "agent/regtools/settings_key.h"
#include "agent/tools/format_fitting.h"
#include "agent/tools/launch.h"

namespace {

// Size of the command line in wchar_t units; a longer application plus path fails the format
// instead of being cut.
constexpr size_t kCommandLineUnits = 2048;

// The warning of each skip of "Preprocessing: Skip".
constexpr skip_warning kSkipWarnings[] = {
    {spool_skip::always, "run_preprocessing(): preprocessing for EMF/RAW data was skipped."},
    {spool_skip::emf, "run_preprocessing(): preprocessing for EMF data was skipped."},
    {spool_skip::raw, "run_preprocessing(): preprocessing for RAW data was skipped."},
};

// Read on its own, so a Skip value that cannot be read counts as 0, no skip, without touching the
// other settings.
DWORD read_skip_value(const wchar_t* settings_key_name, uint32_t session_id) {
    settings_group skip(settings_key_name, settings_home::user, session_id,
                        {{L"Preprocessing: Skip", REG_DWORD}});
    return skip.read() ? skip.dword(0) : 0;
}

}  // namespace

bool run_preprocessing(const wchar_t* settings_key_name, const wchar_t* job_ini_path,
                       uint32_t session_id) {
    if (job_ini_path == nullptr || *job_ini_path == L'\0') {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER, "run_preprocessing(): invalid input parameter.");
        return false;
    }

    settings_group settings(
        settings_key_name, settings_home::user, session_id,
        {{L"Preprocessing: Enabled", REG_DWORD}, {L"Preprocessing: Application", REG_SZ}});
    LOG_TRACE("run_preprocessing()", "read_reg_settings(): preprocessing settings");
    if (!settings.read()) {
        LOG_WARNING(
            "run_preprocessing(): failed to get preprocessing settings via registry keys. "
            "Preprocessing disabled.");
        // Settings that cannot be read are not a job failure: preprocessing counts as off and the
        // job goes on.
        return true;
    }
    const DWORD enabled = settings.dword(0);
    const wchar_t* application = settings.string(1);

    // A skipped job logs its skip even when preprocessing is switched off.
    const spool_skip skip = job_skip(read_skip_value(settings_key_name, session_id), job_ini_path);
    if (const char* warning = skip_warning_for(skip, kSkipWarnings)) {
        LOG_WARNING(warning);
        return true;
    }
    // Zero is off; any other value turns preprocessing on.
    if (enabled == 0) return true;

    wchar_t command_line[kCommandLineUnits];
    // The application value goes in as it stands, unquoted; only the job ini path is put in
    // quotes.
    if (!format_fitting(command_line, L"%ls \"%ls\"", application, job_ini_path)) {
        LOG_ERROR("run_preprocessing(): failed to format_fitting().");
        return false;
    }
    LOG_TRACE("run_preprocessing()", "exec_user_app(preprocessing)");
    owned::unique_handle process;
    // The unique_handle owns the process handle and closes it on every return below.
    if (!exec_user_app(session_id, command_line, process.put(), launch_options::shown())) {
        LOG_ERROR("run_preprocessing(): failed to exec_user_app(preprocessing).");
        return false;
    }

    switch (wait_for_program(process.get())) {
        case program_wait::ended:
            return true;  // whatever its exit code
        case program_wait::terminating:
            LOG_WARNING("run_preprocessing(): terminate event happens.");
            // On shutdown the program is killed with exit code 0 instead of being left running,
            // and the job counts as failed.
            TerminateProcess(process.get(), 0);
            return false;
        default:
            LOG_ERROR("run_preprocessing(): failed to WaitForMultipleObjects().");
            return false;
    }
}
