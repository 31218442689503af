// The stand-ins for a job's programs (tests/fixtures): installing them where
// the agent looks for its programs, and reading the lines they record.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace test_support {

// One start, as a stand-in records it:
// "pid=<id> show=<SW_ value or default> env=<%STANDIN_MARK%> cmd=<command line>" and CRLF.
struct standin_start {
    DWORD pid = 0;
    std::string show;
    std::string env;
    std::string command;
};

// The whole record lines of text in their order; other lines (a client
// stand-in's plain command lines) and a line still being written are left out.
std::vector<standin_start> parse_standin_records(const std::string& text);
std::vector<standin_start> read_standin_records(const std::wstring& path);
// The process of the first recorded start whose command line names `program`;
// 0 when there is none.
DWORD recorded_pid(const std::string& records, const std::string& program);

// A built program copied into an installation directory under another name.
struct standin_program {
    const wchar_t* built;           // file name beside the running test program
    const wchar_t* installed;       // file name in the installation directory
    const wchar_t* role = nullptr;  // its section in the ini file beside it; nullptr: none
};

// The progress, converter, preprocessing and client stand-ins and the real
// winrelay.exe, under the names the agent starts.
extern const std::vector<standin_program> kStandardPrograms;

// Creates dir and copies the programs into it. With a record file, each
// program that has a role gets "<name>.ini" beside it naming that file as its
// record. False when a copy failed.
bool install_standins(const std::wstring& dir, const std::vector<standin_program>& programs,
                      const std::wstring& record = L"");

}  // namespace test_support
