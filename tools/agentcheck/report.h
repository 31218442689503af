// What agentcheck found: one finding per check, each ok, a warning or a
// fault, with what to do where something is wrong; printed for a person or as
// one JSON document.
#pragma once

#include <string>
#include <vector>

namespace agentcheck {

enum class status { ok, warning, fault };

struct finding {
    status mark = status::ok;
    std::wstring area;                  // "service", "printer table", "settings Tavirel\\X", ...
    std::wstring found;                 // what was found
    std::wstring advice;                // what to do; empty where nothing is wrong
    std::vector<std::wstring> details;  // further lines, such as a job's log entries
};

// The exit codes: the worst mark, or the check's own failure to run.
enum exit_code : int { kAllOk = 0, kWarnings = 1, kFaults = 2, kCheckFailed = 3 };

class report {
public:
    finding& ok(const std::wstring& area, const std::wstring& found);
    finding& warning(const std::wstring& area, const std::wstring& found,
                     const std::wstring& advice);
    finding& fault(const std::wstring& area, const std::wstring& found, const std::wstring& advice);
    finding& add(status mark, const std::wstring& area, const std::wstring& found,
                 const std::wstring& advice = std::wstring());

    const std::vector<finding>& findings() const { return findings_; }
    int exit_code() const;

    std::wstring text() const;
    std::wstring json() const;

private:
    std::vector<finding> findings_;
};

// Writes to the console as it is, or as UTF-8 where the output is redirected.
void write_out(const std::wstring& text);

// "\"text\"": names and paths in findings are quoted as the registry holds them.
std::wstring quoted(const std::wstring& text);

}  // namespace agentcheck
