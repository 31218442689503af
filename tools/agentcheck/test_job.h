// --job and --last: a job's chain of log entries, explained.
#pragma once

#include <windows.h>

#include <string>

#include "agentcheck/checks.h"

namespace agentcheck {

struct job_request {
    std::wstring printer;  // empty: the first printer of the table
    bool log_on = false;   // switch the log on for the test, and off again
    DWORD timeout_ms = 60000;
};

// Sends a test job made as `jobsend --make-job` makes it, for the running
// user, and explains what the log says of it once it has ended.
void run_test_job(report& out, const installation& found, const job_request& request);
// Explains the last job that the log holds.
void explain_last_job(report& out);

}  // namespace agentcheck
