// The checks, each adding its findings to the report. They read what the
// agent reads, from the agent's point of view, and change nothing.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "agentcheck/report.h"

namespace agentcheck {

inline constexpr wchar_t kLogDir[] = L"c:\\tmp";
inline constexpr wchar_t kLogFile[] = L"c:\\tmp\\log";

struct printer_entry {
    std::wstring name;
    std::wstring settings_key;  // the key is Software\\<this>
};

// What the checks learn about the installation as they go.
struct installation {
    bool service_found = false;
    DWORD service_pid = 0;       // 0 unless it runs
    std::wstring agent_program;  // the file the service runs
    WORD agent_machine = 0;      // IMAGE_FILE_MACHINE_*, 0 when unknown
    REGSAM view = 0;             // the registry view the agent reads
    REGSAM other_view = 0;       // the other view on 64-bit Windows, else 0
    std::vector<printer_entry> printers;
};

// The service Agent; decides the registry view for the rest.
void check_service(report& out, installation& found);
// "count" and "printer<N>" in the agent's view, and a table in the other view.
void check_printer_table(report& out, installation& found);
// Each printer's settings key and the per-user copy of the running user.
void check_settings(report& out, const installation& found);
// The job pipe and the diagnostic log.
void check_pipe(report& out, const installation& found);
void check_log(report& out);

// The user running the check: the jobs it sends and the per-user copy it reads are theirs.
struct running_user {
    std::wstring name;
    std::wstring sid;  // empty when it can't be read
};
running_user current_user();

// A file (not a directory) at path.
bool is_file(const std::wstring& path);

// Names of a registry view and of a machine type, for findings.
std::wstring view_name(REGSAM view);
std::wstring machine_name(WORD machine);

// The meaning of a Windows error code, as the system words it.
std::wstring error_text(DWORD code);
// "code N (meaning)".
std::wstring code_text(DWORD code);

}  // namespace agentcheck
