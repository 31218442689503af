// The diagnostic log read back, and the chain of entries that one job left
// explained: the stage it reached, the entry that failed first, its code and
// the guide's advice for it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "agentcheck/report.h"

namespace agentcheck {

struct log_item {
    enum class kind_t { error, warning, trace };
    kind_t kind = kind_t::trace;
    std::string message;  // entries
    int code = 0;         // errors
    std::string caller;   // trace lines
    std::string callee;
};

// How much of the log's end --last reads: enough for many jobs.
constexpr ULONGLONG kTailBytes = 4 * 1024 * 1024;

std::vector<log_item> parse_log(const std::string& text);
// The log's size now, 0 when it does not exist.
ULONGLONG log_size();
// The log from `offset` on, or its last `bytes`; empty when it does not exist.
std::string read_log_from(ULONGLONG offset);
std::string read_log_tail(ULONGLONG bytes);
// Entries that report entries the log dropped.
size_t count_drop_reports(const std::string& text);

// The entries of the last job among items; empty when there is none.
std::vector<log_item> last_job(const std::vector<log_item>& items);
// True when the chain shows the job's end: its cleanup, or a refusal before a
// session was found, after which nothing else happens.
bool job_refused(const std::vector<log_item>& chain);
bool job_cleaned_up(const std::vector<log_item>& chain);

// One finding in `area` for the chain.
void explain_job(report& out, const std::wstring& area, const std::vector<log_item>& chain);

}  // namespace agentcheck
