#include "support/standins.h"

#include <cstdlib>

#include "support/support.h"

namespace test_support {

// Only the first three have a role, so only they get an ini file naming the record;
// client_standin.exe and winrelay.exe are copied under their names alone.
const std::vector<standin_program> kStandardPrograms = {
    {L"progress_standin.exe", L"progress.exe", L"progress"},
    {L"converter_standin.exe", L"jobdisp.exe", L"converter"},
    {L"preproc_standin.exe", L"preproc.exe", L"preproc"},
    {L"client_standin.exe", L"client.exe", nullptr},
    {L"winrelay.exe", L"winrelay.exe", nullptr},
};

namespace {

// The text between `name` and the next field, or the end of the line.
std::string field(const std::string& line, const char* name, const char* next) {
    const size_t start = line.find(name);
    if (start == std::string::npos) return "";
    const size_t value = start + std::char_traits<char>::length(name);
    // With no next field the value runs to the line's end, and so it does when next is not found
    // after it; for "pid=12 show=1 env=x cmd=a b", " env=" up to " cmd=" gives "x".
    const size_t end = next ? line.find(next, value) : std::string::npos;
    return line.substr(value, end == std::string::npos ? std::string::npos : end - value);
}

}  // namespace

std::vector<standin_start> parse_standin_records(const std::string& text) {
    std::vector<standin_start> starts;
    // Only lines ended by CRLF are taken, so a last line still missing its CRLF is never parsed.
    for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string line = text.substr(at, end - at);
        if (line.compare(0, 4, "pid=") != 0) continue;
        standin_start start;
        // strtoul stops at the blank before show=, so "pid=12 show=..." gives 12; text that is no
        // number gives 0.
        start.pid = std::strtoul(line.c_str() + 4, nullptr, 10);
        start.show = field(line, " show=", " env=");
        start.env = field(line, " env=", " cmd=");
        start.command = field(line, " cmd=", nullptr);
        starts.push_back(start);
    }
    return starts;
}

std::vector<standin_start> read_standin_records(const std::wstring& path) {
    return parse_standin_records(read_file(path));
}

DWORD recorded_pid(const std::string& records, const std::string& program) {
    for (const standin_start& start : parse_standin_records(records)) {
        // A substring match in record order, so the first start whose command line contains the
        // program text wins.
        if (start.command.find(program) != std::string::npos) return start.pid;
    }
    return 0;
}

bool install_standins(const std::wstring& dir, const std::vector<standin_program>& programs,
                      const std::wstring& record) {
    // The result is not checked, so an existing directory is fine; a directory that could not be
    // made shows up as failed copies.
    CreateDirectoryW(dir.c_str(), nullptr);
    bool copied = true;
    for (const standin_program& program : programs) {
        const std::wstring installed = dir + L"\\" + program.installed;
        // The call comes before "&& copied" so that every program is still copied after an earlier
        // copy failed.
        copied = CopyFileW(beside_exe(program.built).c_str(), installed.c_str(), FALSE) && copied;
        if (program.role && !record.empty()) {
            // Drops the last four characters, the extension, so progress.exe gets progress.ini in
            // the same directory.
            const std::wstring beside = installed.substr(0, installed.size() - 4) + L".ini";
            WritePrivateProfileStringW(program.role, L"Record", record.c_str(), beside.c_str());
        }
    }
    return copied;
}

}  // namespace test_support
