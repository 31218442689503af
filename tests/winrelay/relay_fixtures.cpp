/*
 * Starts and ends the target window fixture program, finds its window by owning process and class
 * name, reads the record files it writes, and runs command lines with their output captured.
 * target_window starts the program with a quoted command line, waits for it to go idle and polls
 * for its window; the destructor ends the program if it still runs. run_captured sends a child's
 * standard output and error through one pipe into a string without carriage returns.
 */
#include "winrelay/relay_fixtures.h"

#include <sstream>

#include "support/support.h"

namespace relay_test {

namespace {

// EnumWindows state passed through LPARAM: the wanted process goes in and the matching window
// comes out.
struct window_search {
    DWORD process_id;
    HWND found;
};

// Returning TRUE keeps the enumeration going and FALSE stops it at the first window of that
// process with the fixture class. Class names longer than 63 characters are cut short and so never
// match.
BOOL CALLBACK match_window(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<window_search*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t class_name[64] = {};
    GetClassNameW(window, class_name, 64);
    if (owner != search->process_id || std::wstring(class_name) != L"copydata_window") return TRUE;
    search->found = window;
    return FALSE;
}

}  // namespace

HWND find_fixture_window(DWORD process_id) {
    window_search search{process_id, nullptr};
    EnumWindows(match_window, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

target_window::target_window(const std::wstring& title, const std::wstring& record_path,
                             unsigned close_after) {
    // Arguments in order: program, quoted title, quoted record path, then the close_after count.
    const std::wstring line = in_quotes(test_support::beside_exe(L"target_window.exe")) + L" " +
                              in_quotes(title) + L" " + in_quotes(record_path) + L" " +
                              std::to_wstring(close_after);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    owned::process_info info;
    // When the start fails, process_ and window_ stay null, so handle() gives null and the
    // destructor does nothing.
    if (!test_support::start_process(line, false, startup, *info.put())) return;
    const DWORD process_id = info.process_id();
    process_.reset(info.release_process());
    // The first window of a fresh display can take a while; give up after 30 s.
    WaitForInputIdle(process_.get(), 30000);
    // Up to 600 tries at 50 ms each, about 30 s in all.
    for (int tries = 0; tries < 600 && window_ == nullptr; ++tries) {
        window_ = find_fixture_window(process_id);
        if (window_ == nullptr) Sleep(50);
    }
}

target_window::~target_window() {
    if (!process_) return;
    // Only a program still running is ended, and the wait lets it go away before the object is
    // gone.
    if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
        TerminateProcess(process_.get(), 0);
        WaitForSingleObject(process_.get(), 10000);
    }
}

bool target_window::wait_for_exit(DWORD timeout_ms) {
    return process_ && WaitForSingleObject(process_.get(), timeout_ms) == WAIT_OBJECT_0;
}

std::vector<std::string> read_lines(const std::wstring& path) {
    std::vector<std::string> lines;
    std::istringstream stream(test_support::read_file(path));
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

std::string record_text(const std::string& line) {
    const size_t at = line.find("text=");
    // The text after the first "text=": "id=3 text=hi" gives "hi", and a line without the marker
    // gives "".
    return at == std::string::npos ? std::string() : line.substr(at + 5);
}

std::wstring in_quotes(const std::wstring& text) { return L"\"" + text + L"\""; }

int run_captured(const std::wstring& command_line, std::string& output) {
    output.clear();
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    owned::unique_handle read_end;
    owned::unique_handle write_end;
    if (!CreatePipe(read_end.put(), write_end.put(), &inheritable, 0)) return -1;
    // The read end stays with this process, so the child inherits only the write end.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end.get();
    startup.hStdError = write_end.get();
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    owned::process_info info;
    const bool started = test_support::start_process(command_line, true, startup, *info.put());
    // Only the child may hold the write end, or the reads below never see its end.
    write_end.reset();
    int code = -1;
    if (started) {
        char chunk[4096];
        DWORD got = 0;
        // Reading stops when ReadFile fails, which happens once every holder of the write end has
        // closed it, or when it returns zero bytes.
        while (ReadFile(read_end.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
            output.append(chunk, got);
        }
        DWORD exit_code = 0;
        // The exit code is taken only if the child ends within 60 s after its output closes;
        // otherwise code stays -1.
        if (WaitForSingleObject(info.process(), 60000) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(info.process(), &exit_code)) {
            code = static_cast<int>(exit_code);
        }
        info.reset();
    }
    read_end.reset();
    std::string plain;
    // Every '\r' is dropped, even one not followed by '\n'.
    for (char c : output) {
        if (c != '\r') plain += c;
    }
    output = plain;
    return code;
}

}  // namespace relay_test
