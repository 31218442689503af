/*
 * Turns the agent's diagnostic log into entries and explains the last job it holds. parse_log
 * splits raw text into error, warning and trace entries. last_job cuts out the most recent job,
 * either a refusal or everything from its session-found trace onward. explain_job runs that chain
 * against the stage table to name the stages reached, finds the first entry a sound job would not
 * leave, and matches it against the advice table to add one finding with the chain as details.
 * log_size, read_log_from and read_log_tail supply the text, either from a byte offset or as the
 * log's last bytes.
 */
#include "agentcheck/log_chain.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "agentcheck/checks.h"
#include "common/owned.h"

namespace agentcheck {
namespace {

bool starts_with(const std::string& text, const char* prefix) {
    // A text shorter than the prefix never matches.
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::wstring wide(const std::string& text) {
    // The log stores UTF-16 units up to U+00FF as single bytes.
    std::wstring out;
    out.reserve(text.size());
    // Each byte becomes the code unit of the same value, so byte 0xE9 gives U+00E9; nothing is
    // decoded as UTF-8.
    for (const char c : text) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

// Refusals that end a job before a session is found: nothing follows them.
const char* const kRefusals[] = {
    "processing(): can't find printer's record in the table.",
    "processing(): failed to find_session_id(",
    "processing(): client \"",
    "processing(): session ",
    "processing(): job ini path is not a plain local path.",
    "processing(): can't read the client's identity",
    "processing(): invalid input parameter.",
};

bool is_refusal(const log_item& item) {
    // Only error entries can be refusals; a warning with the same text is not one.
    if (item.kind != log_item::kind_t::error) return false;
    for (const char* refusal : kRefusals) {
        if (starts_with(item.message, refusal)) return true;
    }
    return false;
}

bool is_trace(const log_item& item, const char* caller, const char* callee_prefix) {
    // The caller must match exactly and the callee only by prefix, so an empty prefix accepts any
    // callee of that caller.
    return item.kind == log_item::kind_t::trace && item.caller == caller &&
           starts_with(item.callee, callee_prefix);
}

// Entries of the service itself, not of a job.
bool is_service_entry(const log_item& item) {
    for (const char* prefix : {"service_", "pipe_srv_", "driver_serv_proc(", "read_srvregcfg(",
                               "fill_session_table(", "enumerate_sid("}) {
        // Only errors and warnings are tested; a trace never counts as a service entry here.
        if (item.kind != log_item::kind_t::trace && starts_with(item.message, prefix)) return true;
    }
    return false;
}

// What an entry means and what to do, from the guide's table of common failures.
struct advice_row {
    const char* prefix;
    const wchar_t* meaning;
    const wchar_t* advice;
};

// advice_for takes the first row whose prefix begins the message, so a longer prefix must come
// before any shorter one that also starts it.
const advice_row kAdvice[] = {
    {"processing(): can't find printer's record in the table.",
     L"the job's printer name is not in the printer table: another spelling or case, or the "
     L"table changed without a restart",
     L"write the spooler's printer name in SrvCfg; net stop Agent and net start Agent"},
    {"find_session_id(): can't find user name",
     L"the service never saw this user log on (user names are case-sensitive), and \"Allow "
     L"domain session\" is 0",
     L"check the user name the port component sends, or set \"Allow domain session\" to 1"},
    {"find_session_id(): active session ID was not found.",
     L"a fall-back was allowed but nobody is active on the machine",
     L"log on, or allow the self session"},
    {"find_session_id(): \"Guest\" session ID was not found.",
     L"a Guest job with no Guest session, and \"Allow guest session\" is 0",
     L"set \"Allow guest session\" to 1 if wanted"},
    {"processing(): failed to find_session_id(", L"no session was found for the job's user",
     L"see the entry before it"},
    {"processing(): client \"", L"an ordinary user named another user in the job message",
     L"send jobs as the user who prints, or from LocalSystem or an administrator"},
    {"processing(): session ", L"the job's session is not a session of the client that sent it",
     L"send jobs from the user's own session"},
    {"processing(): job ini path is not a plain local path.",
     L"the job ini path is a share, a device, relative or holds a quote",
     L"write job ini files under a plain local path (X:\\...)"},
    {"processing(): failed to get \"Installation Directory\"",
     L"the settings key or its \"Installation Directory\" is missing",
     L"run install.cmd again (it adds missing values) or set it"},
    {"exec_user_app(): failed to CreateProcessAsUser().",
     L"the program is not where the settings say, or is not a program: progress.exe or "
     L"jobdisp.exe in \"Installation Directory\", or \"Preprocessing: Application\"",
     L"install the printer's programs there, or correct the value"},
    {"exec_user_app(): failed to WTSQueryUserToken().",
     L"nobody is logged on in that session any more (1008), or the service does not run as "
     L"LocalSystem (1314)",
     L"have the user log on again; sc config Agent obj= LocalSystem"},
    {"run_client_app(): failed to read_reg_settings().",
     L"the delivery group is incomplete: nothing was delivered",
     L"add all five values of the delivery group"},
    {"run_client_app(): failed to exec_winrelay().",
     L"transfer mode 1: the target window was not found even after starting the client "
     L"application (2), or winrelay.exe could not run or failed (3 or more)",
     L"check \"Target window title\" (exact) and \"Client Application\"; check that "
     L"winrelay.exe is in \"Installation Directory\""},
    {"run_client_app(): unknown transfer mode.", L"\"Transfer Mode\" is not 0, 1 or 2",
     L"set 0, 1 or 2"},
    {"run_client_app(): unsupported transfer mode", L"\"Transfer Mode\" is not 0, 1 or 2",
     L"set 0, 1 or 2"},
    {"cleanup_print_jobs(): failed to OpenPrinter().",
     L"the job's printer name is not a printer of this spooler, so its printed jobs stay",
     L"make the printer name in SrvCfg and in the job messages the spooler's name"},
    {"cleanup_print_files(): spool file",
     L"the spool file was not a plain local file with one name",
     L"have the port-side component write spool files under a plain local path"},
    {"exec_converter(): terminate event happens.", L"the service was stopped while the job ran",
     L"send the job again"},
    {"run_preprocessing(): terminate event happens.", L"the service was stopped while the job ran",
     L"send the job again"},
    {"exec_winrelay(): terminate event happens.", L"the service was stopped while the job ran",
     L"send the job again"},
    {"processing(): the service is stopping", L"the service was stopping when the job came",
     L"start the service and send the job again"},
};

const advice_row* advice_for(const std::string& message) {
    for (const advice_row& row : kAdvice) {
        if (starts_with(message, row.prefix)) return &row;
    }
    // Messages that no row covers get no advice.
    return nullptr;
}

// Entries that a sound job may leave.
bool is_expected(const log_item& item) {
    // Traces are always expected. Errors are expected only when listed here, such as a missing
    // per-user key (ERROR_FILE_NOT_FOUND). Warnings are expected unless the advice table covers
    // them.
    if (item.kind == log_item::kind_t::trace) return true;
    if (item.kind == log_item::kind_t::error) {
        return (starts_with(item.message,
                            "reg_read_records(): failed to RegOpenKeyEx(\"HKEY_USERS:") &&
                item.code == ERROR_FILE_NOT_FOUND) ||
               starts_with(item.message, "main(): can't find target window.") ||
               // A group's caller says whether it mattered; optional values are often missing.
               starts_with(item.message, "read_reg_settings(): failed to get settings") ||
               starts_with(item.message, "exec_user_app(): failed to WaitForInputIdle()");
    }
    return advice_for(item.message) == nullptr;  // warnings: only those with advice matter
}

struct stage_rule {
    const char* caller;
    const char* callee_prefix;
    const wchar_t* name;
};

// A trace that matches a rule marks entry into its stage; explain_job tests each trace against
// every rule.
const stage_rule kStages[] = {
    {"processing()", "reg_read_records(dir)", L"session found"},
    {"run_preprocessing()", "", L"preprocessing"},
    {"processing()", "exec_progress()", L"progress window"},
    {"processing()", "exec_converter()", L"converter"},
    {"run_client_app()", "", L"delivery"},
    {"processing()", "cleanup_print_jobs()", L"cleanup"},
};

std::wstring describe(const log_item& item) {
    switch (item.kind) {
        case log_item::kind_t::error:
            // Fixed-width labels keep the detail lines aligned.
            return L"ERROR   " + wide(item.message) + L" (code " + std::to_wstring(item.code) +
                   L")";
        case log_item::kind_t::warning:
            return L"WARNING " + wide(item.message);
        default:
            return L"trace   " + wide(item.caller) + L" -> " + wide(item.callee);
    }
}

}  // namespace

// An entry starts with "ERROR: " or "WARNING: ". Its "message: " line and the non-blank lines
// after it form the message. An error ends at its "errcode: " line and a warning at the first
// blank line after its message. A "module X exec Y in Z" line is a trace: "module processing()
// exec exec_converter() in c" gives caller "processing()" and callee "exec_converter()". Other
// lines outside an open message are skipped, so a tail that starts mid-entry resyncs at the next
// header.
std::vector<log_item> parse_log(const std::string& text) {
    std::vector<log_item> items;
    log_item* open = nullptr;  // the entry whose message lines are read
    bool in_message = false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Strips the carriage return so CRLF logs parse the same way.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (starts_with(line, "ERROR: ") || starts_with(line, "WARNING: ")) {
            log_item item;
            item.kind = line[0] == 'E' ? log_item::kind_t::error : log_item::kind_t::warning;
            items.push_back(item);
            // open is always set or cleared right after each push_back, so no reallocation leaves
            // it pointing at a moved entry.
            open = &items.back();
            in_message = false;
        } else if (open && starts_with(line, "message: ")) {
            open->message = line.substr(9);
            in_message = true;
        } else if (open && starts_with(line, "errcode: ")) {
            // A value that is not a number gives 0.
            open->code = std::atoi(line.c_str() + 9);
            open = nullptr;
        } else if (starts_with(line, "module ") && line.find(" exec ") != std::string::npos) {
            const size_t exec = line.find(" exec ");
            const size_t in = line.rfind(" in ");
            log_item trace;
            trace.caller = line.substr(7, exec - 7);
            // Without a later " in ", rfind finds none or an earlier one, and the callee becomes
            // the rest of the line.
            trace.callee = line.substr(exec + 6, in > exec ? in - exec - 6 : std::string::npos);
            items.push_back(trace);
            open = nullptr;
        } else if (line.empty()) {
            // A blank line ends a warning only after its message has started; an error stays open
            // until its errcode line.
            if (open && open->kind == log_item::kind_t::warning && in_message) open = nullptr;
            in_message = false;
        } else if (open && in_message) {
            open->message += "\n" + line;
        }
    }
    return items;
}

ULONGLONG log_size() {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(kLogFile, GetFileExInfoStandard, &data)) return 0;
    // A missing or unreadable log counts as 0 bytes.
    return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string read_log_from(ULONGLONG offset) {
    // The share modes let the log be read while the agent still writes, renames or deletes it.
    const owned::unique_file file(
        CreateFileW(kLogFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr));
    std::string text;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    // A missing file, or a failed seek, gives empty text.
    if (!file || !SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN)) return text;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) {
        text.append(buffer, read);
    }
    return text;
}

std::string read_log_tail(ULONGLONG bytes) {
    const ULONGLONG size = log_size();
    // With a 100000-byte log and bytes 65536, reading starts at 34464; a shorter log is read
    // whole.
    return read_log_from(size > bytes ? size - bytes : 0);
}

size_t count_drop_reports(const std::string& text) {
    size_t count = 0;
    for (const log_item& item : parse_log(text)) {
        // Counts non-trace entries whose message contains both "dropped" and "entr".
        if (item.kind != log_item::kind_t::trace &&
            item.message.find("dropped") != std::string::npos &&
            item.message.find("entr") != std::string::npos) {
            ++count;
        }
    }
    return count;
}

// Scans backwards for the last session-found trace and the last refusal. With a trace at 2 and a
// refusal at 7, the refusal is later and is the job. With the trace at 9, the chain runs from 9 to
// the end. With neither, the chain is empty.
std::vector<log_item> last_job(const std::vector<log_item>& items) {
    size_t start = items.size();
    size_t refusal = items.size();
    for (size_t i = items.size(); i-- > 0;) {
        if (start == items.size() && is_trace(items[i], "processing()", "reg_read_records(dir)")) {
            start = i;
        }
        if (refusal == items.size() && is_refusal(items[i])) refusal = i;
    }
    std::vector<log_item> chain;
    if (refusal != items.size() && (start == items.size() || refusal > start)) {
        // The refusal and the session look-up's own entries just before it.
        size_t first = refusal;
        // Takes in the run of find_session_id entries just before the refusal, stopping at a trace
        // or any other message.
        while (first > 0 && items[first - 1].kind != log_item::kind_t::trace &&
               starts_with(items[first - 1].message, "find_session_id(")) {
            --first;
        }
        chain.assign(items.begin() + static_cast<std::ptrdiff_t>(first),
                     items.begin() + static_cast<std::ptrdiff_t>(refusal) + 1);
        return chain;
    }
    if (start == items.size()) return chain;
    for (size_t i = start; i < items.size(); ++i) {
        // Service entries interleaved with the job are left out of its chain.
        if (!is_service_entry(items[i])) chain.push_back(items[i]);
    }
    return chain;
}

bool job_refused(const std::vector<log_item>& chain) {
    // Matches what last_job builds: a refused chain always ends with its refusal.
    return !chain.empty() && is_refusal(chain.back());
}

bool job_cleaned_up(const std::vector<log_item>& chain) {
    for (const log_item& item : chain) {
        if (is_trace(item, "processing()", "cleanup_print_jobs()")) return true;
    }
    return false;
}

// Consecutive matches of the same stage are listed once by comparing table pointers: session
// found, converter, converter, cleanup gives "session found > converter > cleanup". Only the first
// unexpected entry is kept, along with the stage it fell in, which may be none before any stage
// trace.
void explain_job(report& out, const std::wstring& area, const std::vector<log_item>& chain) {
    std::wstring path;
    const wchar_t* stage_now = nullptr;
    const wchar_t* failed_stage = nullptr;  // the stage in which the first failure happened
    const log_item* failed = nullptr;
    for (const log_item& item : chain) {
        for (const stage_rule& stage : kStages) {
            if (!is_trace(item, stage.caller, stage.callee_prefix) || stage_now == stage.name) {
                continue;
            }
            path += (path.empty() ? L"" : L" > ") + std::wstring(stage.name);
            stage_now = stage.name;
        }
        if (!failed && !is_expected(item)) {
            failed = &item;
            failed_stage = stage_now;
        }
    }
    // A refusal replaces the stage path, and below it also suppresses the failed-stage phrase.
    if (job_refused(chain)) path = L"refused before a session was found";
    const std::wstring reached = L"stages: " + (path.empty() ? std::wstring(L"none") : path);
    finding* line = nullptr;
    if (!failed) {
        line = &out.ok(area, reached + L"; no entry reports a failure");
    } else {
        const advice_row* row = advice_for(failed->message);
        std::wstring found = reached;
        if (failed_stage && !job_refused(chain)) {
            found += L"; it failed in the " + std::wstring(failed_stage) + L" stage";
        }
        found += L"; first failure: " + quoted(wide(failed->message));
        if (failed->kind == log_item::kind_t::error) {
            found += L", " + code_text(static_cast<DWORD>(failed->code));
        }
        if (row) found += L": " + std::wstring(row->meaning);
        const std::wstring advice =
            row ? row->advice : L"read the entries below against the guide's troubleshooting table";
        // A failure at cleanup, or an unknown or unsupported transfer mode, is reported as a
        // warning; any other failure is a fault.
        const bool cleanup_only = starts_with(failed->message, "cleanup_print_jobs(") ||
                                  starts_with(failed->message, "run_client_app(): un");
        line = &out.add(cleanup_only ? status::warning : status::fault, area, found, advice);
    }
    // Every entry of the chain goes under the finding, whether it is ok or not.
    for (const log_item& item : chain) line->details.push_back(describe(item));
}

}  // namespace agentcheck
