/*
 * Sends a test job through the job pipe to the running service, then follows the log from the size
 * it had before the send until the job's chain of entries shows it refused or cleaned up, and
 * explains that chain in the report. log_switch creates the log folder for the test when asked and
 * removes it again when it goes out of scope, so it has to outlive both the send and the wait.
 * wait_for_end rereads the log after each change notification on the log folder, or at least every
 * kLookMs, bounded by the request's timeout. explain_last_job only reads the log's tail and sends
 * nothing.
 */
#include "agentcheck/test_job.h"

#include <algorithm>

#include "agentcheck/log_chain.h"
#include "jobsend/job_files.h"
#include "common/owned.h"
#include "jobsend/pipe_client.h"

namespace agentcheck {
namespace {

const wchar_t kArea[] = L"test job";
// Between two looks at the log at most this long passes, so that the spool
// file's removal (in another folder) is seen too.
constexpr DWORD kLookMs = 500;
// After the cleanup's trace, the spool file's removal ends the job.
constexpr ULONGLONG kCleanupGraceMs = 3000;

// Ownership traits for a change-notification handle: INVALID_HANDLE_VALUE is what
// FindFirstChangeNotificationW returns on failure, and such handles are closed with
// FindCloseChangeNotification, not CloseHandle.
struct change_traits {
    using type = HANDLE;
    static type invalid() { return INVALID_HANDLE_VALUE; }
    static void close(type h) { FindCloseChangeNotification(h); }
};
using unique_change = owned::unique_any<change_traits>;

// Waits for the next change in the log's folder, at most timeout_ms.
void wait_for_log_change(const unique_change& change, DWORD timeout_ms) {
    // Without a notification handle the loop still works, only by plain polling at the given
    // interval.
    if (!change) {
        Sleep(timeout_ms);  // no notification to wait on
        return;
    }
    if (WaitForSingleObject(change.get(), timeout_ms) == WAIT_OBJECT_0) {
        // Re-arms the notification; without it the handle stays signalled and every later wait
        // would return at once. A timeout needs no re-arm.
        FindNextChangeNotification(change.get());
    }
}

// The log switched on for the test only: c:\tmp made here is removed again.
class log_switch {
public:
    explicit log_switch(bool wanted) {
        // Only a folder that was absent is created, so made_ stays false for an existing folder
        // and the destructor leaves that folder and its log alone.
        if (wanted && GetFileAttributesW(kLogDir) == INVALID_FILE_ATTRIBUTES) {
            made_ = CreateDirectoryW(kLogDir, nullptr) != FALSE;
        }
    }
    ~log_switch() {
        if (!made_) return;
        // The log file goes first because RemoveDirectoryW fails on a folder that is not empty;
        // any other file in it keeps the folder.
        DeleteFileW(kLogFile);
        RemoveDirectoryW(kLogDir);
    }
    log_switch(const log_switch&) = delete;
    log_switch& operator=(const log_switch&) = delete;

private:
    bool made_ = false;
};

// Waits until the log shows the job's end (bounded); the chain read last is returned.
std::vector<log_item> wait_for_end(ULONGLONG offset, const job_files& job, DWORD timeout_ms,
                                   bool& ended) {
    // Watches only the log folder, not its subfolders; the spool file lives elsewhere, so its
    // removal is noticed through the kLookMs bound alone.
    const unique_change change(FindFirstChangeNotificationW(
        kLogDir, FALSE,
        FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME));
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    ULONGLONG cleanup_seen = 0;
    std::vector<log_item> chain;
    ended = false;
    for (;;) {
        // Each round reparses everything written since offset, so entries from before the send
        // never count, and last_job keeps only the latest job's chain.
        chain = last_job(parse_log(read_log_from(offset)));
        if (job_refused(chain)) break;
        if (job_cleaned_up(chain)) {
            const ULONGLONG now = GetTickCount64();
            if (!cleanup_seen) cleanup_seen = now;
            // Once the cleanup trace is seen, the job ends when the spool file is gone or the
            // grace period has run out. Example: trace first seen at 1000 ms with the spool file
            // still present, so the loop continues until 4000 ms.
            if (!is_file(job.spool) || now - cleanup_seen >= kCleanupGraceMs) break;
        }
        const ULONGLONG now = GetTickCount64();
        // On timeout the partial chain is returned and ended stays false.
        if (now >= deadline) return chain;
        // Waits no longer than the time left. Example: 1200 ms left waits 500, 200 ms left waits
        // 200.
        wait_for_log_change(change,
                            static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, kLookMs)));
    }
    // The last entries of a cleanup follow its trace at once.
    wait_for_log_change(change, kLookMs);
    // Rereads after the extra wait so that entries written right after the cleanup trace are part
    // of the chain.
    chain = last_job(parse_log(read_log_from(offset)));
    ended = true;
    return chain;
}

}  // namespace

void run_test_job(report& out, const installation& found, const job_request& request) {
    std::wstring printer = request.printer;
    // With no printer named, the first one that the installation lists is used.
    if (printer.empty() && !found.printers.empty()) printer = found.printers.front().name;
    if (printer.empty()) {
        out.fault(kArea, L"no printer to send it to", L"name one: agentcheck --job \"<printer>\"");
        return;
    }
    // A zero pid means the service has no process, so nothing is sent.
    if (!found.service_pid) {
        out.fault(kArea, L"not sent: the service is not running", L"net start Agent");
        return;
    }
    // Constructed before the folder check below and kept until the function returns, so the log
    // stays on for the whole wait.
    const log_switch log(request.log_on);
    if (GetFileAttributesW(kLogDir) == INVALID_FILE_ATTRIBUTES) {
        out.warning(kArea,
                    L"not sent: it needs the log to tell what happened, and c:\\tmp does "
                    L"not exist",
                    L"agentcheck --job --log-on (switches the log on for the test and off "
                    L"again), or mkdir c:\\tmp");
        return;
    }
    wchar_t temp[MAX_PATH + 1] = {};
    std::wstring dir;
    std::wstring error;
    job_files job;
    // GetTempPathW returns 0 on failure; its path ends in a backslash, so the job folder becomes a
    // subfolder named agentcheck.
    if (!GetTempPathW(MAX_PATH + 1, temp) ||
        !resolve_job_dir(std::wstring(temp) + L"agentcheck", dir, error) ||
        !make_job(dir, L"EMF", printer, job, error)) {
        out.fault(kArea, L"not sent: the test job could not be written: " + error,
                  L"check the user's temporary folder");
        return;
    }
    // The same "printer;ini;user" message that jobsend builds, for the user running the check.
    const std::wstring message = printer + L";" + job.ini + L";" + current_user().name;
    // Taken before the send, so that only entries the service writes for this job are read.
    const ULONGLONG offset = log_size();
    job_pipe::server_check server;
    const job_pipe::send_result sent = job_pipe::send_text_to_service(message, 10000, server);
    if (sent == job_pipe::send_result::not_service) {
        out.fault(kArea, L"not sent: the pipe is not served by the Agent service's process",
                  L"see the pipe's line above");
    } else if (sent != job_pipe::send_result::sent) {
        // The send sets the last-error value on every failure, for example ERROR_SEM_TIMEOUT when
        // the pipe stayed busy.
        out.fault(kArea, L"not sent: the pipe refused it (" + code_text(GetLastError()) + L")",
                  L"see the pipe's line above");
    } else {
        bool ended = false;
        const std::vector<log_item> chain = wait_for_end(offset, job, request.timeout_ms, ended);
        const std::wstring area = std::wstring(kArea) + L" " + quoted(message);
        if (!ended) {
            out.fault(area,
                      L"did not end within " + std::to_wstring(request.timeout_ms / 1000) +
                          L" s (a program of the job may still run)",
                      L"look for the job's programs in Task Manager; see the entries below");
        }
        // The chain is explained even when the job did not end in time.
        explain_job(out, area, chain);
    }
    // The agent never deletes the job ini file; the test leaves nothing behind.
    DeleteFileW(job.ini.c_str());
    // Both files are deleted after any send outcome, including refusal and timeout.
    DeleteFileW(job.spool.c_str());
}

void explain_last_job(report& out) {
    // Only the last kTailBytes of the log are parsed, so an older job may not be found.
    const std::vector<log_item> chain = last_job(parse_log(read_log_tail(kTailBytes)));
    if (chain.empty()) {
        // The hint depends on whether the log folder exists, since without it nothing is logged.
        out.warning(L"last job", L"the log holds no job",
                    GetFileAttributesW(kLogDir) == INVALID_FILE_ATTRIBUTES
                        ? L"mkdir c:\\tmp to switch the log on, print again, then agentcheck --last"
                        : L"print again, then agentcheck --last");
        return;
    }
    explain_job(out, L"last job", chain);
}

}  // namespace agentcheck
