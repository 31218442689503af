// agentcheck: says, in one run, why print jobs of the Corvix TIF Printer do
// not get through, and what to do. It reads what the agent reads, from the
// agent's point of view, and changes nothing unless asked.
#include <windows.h>

#include <cwchar>
#include <string>

#include "agentcheck/checks.h"
#include "agentcheck/report.h"
#include "agentcheck/test_job.h"

namespace {

using namespace agentcheck;

const wchar_t kHelp[] =
    L"agentcheck: checks the Corvix TIF Printer job agent and says what to do.\n"
    L"\n"
    L"    agentcheck [--json] [--last] [--job [PRINTER] [--log-on] [--timeout SECONDS]]\n"
    L"\n"
    L"Checks the service Agent, the printer table, each printer's settings key and the\n"
    L"running user's own copy of it, the job pipe and the diagnostic log, in the\n"
    L"registry view of the installed agent.exe. One line per check: [ok], [WARN] or\n"
    L"[FAULT], with what to do after \"=>\".\n"
    L"\n"
    L"  --last          explain the last job that the log c:\\tmp\\log holds\n"
    L"  --job [PRINTER] send a test job as the running user (to the table's first\n"
    L"                  printer unless named), wait for its end and explain it\n"
    L"  --log-on        with --job: switch the log on for the test and off again\n"
    L"  --timeout S     with --job: wait at most S seconds (default 60)\n"
    L"  --json          the same findings as one JSON document\n"
    L"\n"
    L"Exit code: 0 all ok, 1 warnings only, 2 a fault, 3 the check could not run.\n";

// Flags from the command line; request carries the printer, the timeout and the log setting for
// the test job.
struct options {
    bool help = false;
    bool json = false;
    bool last = false;
    bool job = false;
    job_request request;
};

// Stops at the first bad argument and sets error. Repeated flags are allowed, and for a value the
// last one counts.
bool parse(int argc, wchar_t** argv, options& out, std::wstring& error) {
    bool log_on = false;
    bool timeout = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
            out.help = true;
        } else if (arg == L"--json") {
            out.json = true;
        } else if (arg == L"--last") {
            out.last = true;
        } else if (arg == L"--job") {
            out.job = true;
            // The next argument is taken as the printer only if it does not start with "--":
            // "--job Office --json" names Office, while "--job --json" leaves the choice to the
            // table.
            if (i + 1 < argc && std::wcsncmp(argv[i + 1], L"--", 2) != 0) {
                out.request.printer = argv[++i];
            }
        } else if (arg == L"--log-on") {
            log_on = true;
        } else if (arg == L"--timeout" && i + 1 < argc) {
            wchar_t* end = nullptr;
            const unsigned long seconds = std::wcstoul(argv[++i], &end, 10);
            // The whole argument must be digits: "90" gives 90000 ms, while "90s", "0" and "4000"
            // are refused.
            if (*end || seconds == 0 || seconds > 3600) {
                error = L"--timeout takes a number of seconds from 1 to 3600";
                return false;
            }
            out.request.timeout_ms = static_cast<DWORD>(seconds * 1000);
            timeout = true;
        } else {
            error = L"unknown argument " + arg;
            return false;
        }
    }
    // Checked after the loop, so --log-on may come before --job.
    if ((log_on || timeout) && !out.job) {
        error = L"--log-on and --timeout go with --job";
        return false;
    }
    out.request.log_on = log_on;
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    options chosen;
    std::wstring error;
    if (!parse(argc, argv, chosen, error)) {
        write_out(L"agentcheck: " + error + L"\nTry agentcheck --help.\n");
        // Argument errors share the exit code of a check that could not run.
        return kCheckFailed;
    }
    if (chosen.help) {
        write_out(kHelp);
        return kAllOk;
    }
    report out;
    installation found;
    // The order matters: check_service fills in the registry view that the later checks read
    // through found.
    check_service(out, found);
    check_printer_table(out, found);
    check_settings(out, found);
    check_pipe(out, found);
    check_log(out);
    // The log explanation and the test job come only after the standard checks, and they add to
    // the same report.
    if (chosen.last) explain_last_job(out);
    if (chosen.job) run_test_job(out, found, chosen.request);
    write_out(chosen.json ? out.json() : out.text());
    return out.exit_code();
}
