// jobsend: hands one job message to the Agent service, as the printer's
// port-side component does, optionally after writing the job's files.
#include <windows.h>

#include <cstdio>
#include <string>

#include "common/contracts.h"
#include "jobsend/job_files.h"
#include "jobsend/options.h"
#include "jobsend/pipe_client.h"

namespace {

// Process exit codes; the help text lists the same numbers. 87 is the value of
// ERROR_INVALID_PARAMETER.
enum exit_code : int {
    kSent = 0,
    kNoPipe = 2,
    kTimedOut = 3,
    kFailed = 4,
    kNotService = 5,
    kBadCommandLine = 87,
};

// Why the server at the other end of the pipe was not trusted with the message.
void report_not_service(const job_pipe::server_check& check) {
    std::fwprintf(stderr, L"jobsend: refused to write: ");
    // The default branch covers unknown, where error holds the code of the query that failed.
    switch (check.result) {
        case job_pipe::server_check::other_process:
            std::fwprintf(stderr,
                          L"the pipe %ls is served by process %lu, not by the %ls service "
                          L"(process %lu)\n",
                          contracts::kJobPipeName, static_cast<unsigned long>(check.server_pid),
                          contracts::kServiceName, static_cast<unsigned long>(check.service_pid));
            break;
        case job_pipe::server_check::not_running:
            std::fwprintf(stderr,
                          L"the pipe %ls is served by process %lu while the %ls service is not "
                          L"running\n",
                          contracts::kJobPipeName, static_cast<unsigned long>(check.server_pid),
                          contracts::kServiceName);
            break;
        default:
            std::fwprintf(stderr,
                          L"cannot tell whether the %ls service serves the pipe %ls "
                          L"(error %lu)\n",
                          contracts::kServiceName, contracts::kJobPipeName,
                          static_cast<unsigned long>(check.error));
            break;
    }
}

int report_send(job_pipe::send_result result, const job_pipe::server_check& check,
                const std::wstring& message, DWORD timeout_ms) {
    // Read before any printing, because the output calls may overwrite the last-error value left
    // by the send.
    const DWORD code = GetLastError();
    switch (result) {
        case job_pipe::send_result::sent:
            std::fwprintf(stdout, L"sent: %ls\n", message.c_str());
            return kSent;
        case job_pipe::send_result::no_pipe:
            std::fwprintf(stderr,
                          L"jobsend: the pipe %ls does not exist; is the Agent service running?\n",
                          contracts::kJobPipeName);
            return kNoPipe;
        case job_pipe::send_result::timed_out:
            std::fwprintf(stderr, L"jobsend: the pipe %ls stayed busy for %lu ms\n",
                          contracts::kJobPipeName, static_cast<unsigned long>(timeout_ms));
            return kTimedOut;
        case job_pipe::send_result::not_service:
            report_not_service(check);
            return kNotService;
        // Covers failed, where the last-error value holds the open or write error.
        default:
            std::fwprintf(stderr, L"jobsend: cannot write to the pipe %ls (error %lu)\n",
                          contracts::kJobPipeName, static_cast<unsigned long>(code));
            return kFailed;
    }
}

}  // namespace

// Parses the options, optionally writes the job files, builds or takes the message, sends it only
// to the verified service and turns the outcome into the exit code.
int wmain(int argc, wchar_t** argv) {
    jobsend_options options;
    std::wstring error;
    if (!parse_options(argc, argv, options, error)) {
        std::fwprintf(stderr, L"jobsend: %ls\nTry jobsend --help.\n", error.c_str());
        return kBadCommandLine;
    }
    if (options.help) {
        std::fputws(kJobsendHelp, stdout);
        return kSent;
    }
    // With --raw-message the text is sent exactly as given, so it may even be empty or malformed,
    // which is what fault tests need.
    std::wstring message = options.raw_message;
    if (!options.raw) {
        std::wstring ini = options.ini;
        // With --make-job the written ini replaces --ini, which parse_options has already rejected
        // together with --make-job.
        if (!options.job_dir.empty()) {
            std::wstring dir;
            if (!resolve_job_dir(options.job_dir, dir, error)) {
                std::fwprintf(stderr, L"jobsend: %ls\nTry jobsend --help.\n", error.c_str());
                return kBadCommandLine;
            }
            job_files job;
            if (!make_job(dir, options.type, options.printer, job, error)) {
                std::fwprintf(stderr, L"jobsend: %ls\n", error.c_str());
                return kFailed;
            }
            std::fwprintf(stdout, L"spool file: %ls\njob ini: %ls\n", job.spool.c_str(),
                          job.ini.c_str());
            ini = job.ini;
        }
        // The fields were checked by parse_options to be non-empty, at most 1023 units long and
        // free of ';', so the message splits back into exactly three fields.
        message = options.printer + L";" + ini + L";" + options.user;
    }
    job_pipe::server_check check;
    // check stays at its defaults when opening fails; report_send reads it only for not_service.
    const job_pipe::send_result result =
        job_pipe::send_text_to_service(message, options.timeout_ms, check);
    return report_send(result, check, message, options.timeout_ms);
}
