// Starts two programs from the install directory for a job, each as the user of the given session,
// with the job ini path as its argument. exec_progress starts progress.exe with a 500 ms idle wait
// tied to the terminate event. It hands the process handle to the caller and does not wait for the
// program to end. exec_converter starts jobdisp.exe hidden and blocks until it ends or the
// terminate event is set. Both fail on a missing argument, a command line that does not fit, or a
// failed launch.
#define LOG_MODULE "..\\src\\Service"
#include "diag/log.h"

#include "agent/Service/job/program_wait.h"
#include "agent/Service/state/service_state.h"
#include "agent/Service/job/progress_converter.h"
#include "common/owned.h"
#include "agent/tools/format_fitting.h"
#include "agent/tools/launch.h"

namespace {

// Half the preprocessing buffer: install directory, file name and job ini path together must fit
// in 1024 units.
constexpr size_t kCommandLineUnits = 1024;

// Null and empty count alike as missing.
bool missing(const wchar_t* text) { return text == nullptr || *text == L'\0'; }

// The installed program and its command line, "<program> <job ini>", with
// the job ini path unquoted, exactly as it is; false when either does not fit.
bool installed_command(const wchar_t* install_dir, const wchar_t* file_name,
                       const wchar_t* job_ini_path, installed_program& program,
                       wchar_t (&command_line)[kCommandLineUnits]) {
    // locate() runs first, so command_name() here and path() later refer to the program it found.
    // The && skips the format when locate fails, and both failures reach the caller as a single
    // false.
    return program.locate(install_dir, file_name) &&
           format_fitting(command_line, L"%ls %ls", program.command_name(), job_ini_path);
}

}  // namespace

bool exec_progress(const wchar_t* install_dir, const wchar_t* job_ini_path, HANDLE* progress,
                   uint32_t session_id) {
    // The out-parameter is required because the started process's handle is handed back through
    // it.
    if (missing(install_dir) || missing(job_ini_path) || progress == nullptr) {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER, "exec_progress(): invalid input parameter.");
        return false;
    }
    installed_program program;
    wchar_t command_line[kCommandLineUnits];
    if (!installed_command(install_dir, L"progress.exe", job_ini_path, program, command_line)) {
        LOG_ERROR("exec_progress(): failed to format_fitting().");
        return false;
    }
    LOG_TRACE("exec_progress()", "exec_user_app()");
    // On success *progress holds the handle, and closing it is up to the caller.
    if (!exec_user_app(session_id, program.path(), command_line, progress,
                       launch_options::wait_idle(500, terminate_event()))) {
        LOG_ERROR("exec_progress(): failed to exec_user_app().");
        return false;
    }
    return true;
}

bool exec_converter(const wchar_t* install_dir, const wchar_t* job_ini_path, uint32_t session_id) {
    if (missing(install_dir) || missing(job_ini_path)) {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER, "exec_converter(): invalid input parameter.");
        return false;
    }
    installed_program program;
    wchar_t command_line[kCommandLineUnits];
    if (!installed_command(install_dir, L"jobdisp.exe", job_ini_path, program, command_line)) {
        LOG_ERROR("exec_converter(): failed to format_fitting().");
        return false;
    }
    LOG_TRACE("exec_converter()", "exec_user_app()");
    owned::unique_handle converter;
    // Started hidden, unlike the shown preprocessing program; the handle is closed on return.
    if (!exec_user_app(session_id, program.path(), command_line, converter.put(),
                       launch_options::hidden())) {
        LOG_ERROR("exec_converter(): failed to exec_user_app().");
        return false;
    }

    switch (wait_for_program(converter.get())) {
        case program_wait::ended:
            return true;  // whatever its exit code
        case program_wait::terminating:
            // The converter is left to finish on its own.
            LOG_WARNING("exec_converter(): terminate event happens.");
            return false;
        // Any other wait outcome also leaves the converter running and fails the job.
        default:
            LOG_ERROR("exec_converter(): failed to WaitForMultipleObjects().");
            return false;
    }
}
