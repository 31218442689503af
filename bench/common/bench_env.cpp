#include "bench_env.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/support.h"

namespace bench {

// CREATE_ALWAYS truncates any earlier board, and the mapping size from
// load_board::bytes_for(capacity) extends the new file to that size. Each early return leaves
// board_ null, which callers detect through get() before using the board.
board_file::board_file(const std::wstring& path, LONG capacity, LONG convert_ms) : path_(path) {
    file_.reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0,
                            nullptr));
    if (!file_) return;
    section_.reset(CreateFileMappingW(file_.get(), nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(load_board::bytes_for(capacity)),
                                      nullptr));
    if (!section_) return;
    board_ =
        static_cast<load_board::header*>(MapViewOfFile(section_.get(), FILE_MAP_WRITE, 0, 0, 0));
    if (!board_) return;
    board_->capacity = capacity;
    board_->convert_ms = convert_ms;
}

// Only the view is released here; section_ and file_ close through their own owning handles after
// this body.
board_file::~board_file() {
    if (board_) UnmapViewOfFile(board_);
}

// Each role gets a [converter] Board= entry in its own ini beside it, e.g.
// install_dir\progress.ini, naming the board's path.
void point_standins_at(const std::wstring& install_dir, const board_file& board) {
    for (const wchar_t* role : {L"progress", L"jobdisp", L"client"}) {
        const std::wstring beside = install_dir + L"\\" + role + L".ini";
        WritePrivateProfileStringW(L"converter", L"Board", board.path().c_str(), beside.c_str());
    }
}

// Tick difference over ticks per second, times 1000: at 10,000,000 ticks/s, a span of 25,000 ticks
// gives 2.5 ms.
double ms_between(LONGLONG from, LONGLONG to) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to - from) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Nearest-rank quantile of a sorted copy: index ceil(q·n) − 1, clamped to [0, n−1]. For 10 values,
// q = 0.5 gives the fifth smallest, q = 0.99 and q = 1 the largest, and q = 0 the smallest; empty
// input gives 0.
double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(q * static_cast<double>(values.size()));
    const size_t at = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(at, values.size() - 1)];
}

namespace {

// Starts a command line as the agent does in its own context: hidden, no
// handles inherited. The thread handle is closed at once.
bool start(const std::wstring& command, const std::wstring& desktop,
           owned::unique_handle& process) {
    // CreateProcessW needs a writable, NUL-terminated command line, and lpDesktop a non-const
    // name, so both are copied. An empty desktop leaves lpDesktop null, keeping the caller's
    // desktop.
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    std::vector<wchar_t> desktop_name(desktop.begin(), desktop.end());
    desktop_name.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!desktop.empty()) startup.lpDesktop = desktop_name.data();
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    owned::process_info started;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                        nullptr, nullptr, &startup, started.put())) {
        return false;
    }
    process.reset(started.release_process());
    return true;
}

}  // namespace

// Same order and waits as the service: progress.exe, up to 500 ms for it to go idle, then
// jobdisp.exe, which must exit within limit_ms, after which progress is ended. Without a window
// title the job stops there. Otherwise winrelay.exe gets message id, title and ini, and must exit
// with code 0 within limit_ms. Any failed start or time-out returns false.
bool run_direct_job(const direct_setup& setup, const std::wstring& ini, DWORD limit_ms) {
    owned::unique_handle progress, converter, relay;
    if (!start(setup.install_dir + L"\\progress.exe " + ini, setup.desktop, progress)) return false;
    WaitForInputIdle(progress.get(), 500);
    if (!start(setup.install_dir + L"\\jobdisp.exe " + ini, setup.desktop, converter)) return false;
    if (WaitForSingleObject(converter.get(), limit_ms) != WAIT_OBJECT_0) return false;
    TerminateProcess(progress.get(), 0);
    progress.reset();
    if (setup.window_title.empty()) return true;
    const std::wstring relay_line = setup.install_dir + L"\\winrelay.exe -id " +
                                    std::to_wstring(static_cast<int>(setup.message_id)) +
                                    L" -wt \"" + setup.window_title + L"\" -ini \"" + ini + L"\"";
    if (!start(relay_line, setup.desktop, relay)) return false;
    DWORD code = 1;
    return WaitForSingleObject(relay.get(), limit_ms) == WAIT_OBJECT_0 &&
           GetExitCodeProcess(relay.get(), &code) && code == 0;
}

// load_standin.exe becomes both progress.exe and jobdisp.exe in dir, beside winrelay.exe; copies
// overwrite, and an already existing folder is accepted.
void install_control_programs(const std::wstring& dir) {
    CreateDirectoryW(dir.c_str(), nullptr);
    for (const wchar_t* role : {L"progress.exe", L"jobdisp.exe"}) {
        CopyFileW(test_support::beside_exe(L"load_standin.exe").c_str(),
                  (dir + L"\\" + role).c_str(), FALSE);
    }
    CopyFileW(test_support::beside_exe(L"winrelay.exe").c_str(), (dir + L"\\winrelay.exe").c_str(),
              FALSE);
}

// The old figures file is deleted first so that a stale one is never parsed. Success needs exit
// code 0 and five numbers read in order: jobs, handles before and after, private memory before and
// after. The outer wait is limit_s plus 120 s, e.g. 3600 s gives 3,720,000 ms.
bool run_control(const direct_setup& setup, long jobs, long limit_s, control_growth& out) {
    const std::wstring figures = setup.install_dir + L"\\control-figures.txt";
    DeleteFileW(figures.c_str());
    const std::wstring line = L"\"" + test_support::beside_exe(L"job_control.exe") + L"\" " +
                              std::to_wstring(jobs) + L" \"" + setup.install_dir + L"\" \"" +
                              setup.window_title + L"\" \"" + setup.desktop + L"\" \"" + figures +
                              L"\" " + std::to_wstring(limit_s);
    // Its own limit ends it first; this one only guards against a hang.
    const int code = test_support::run_process(line, static_cast<DWORD>(limit_s + 120) * 1000);
    const std::string text = test_support::read_file(figures);
    if (code != 0 ||
        std::sscanf(text.c_str(), "%ld %ld %ld %lf %lf", &out.jobs, &out.handles_before,
                    &out.handles_after, &out.private_before, &out.private_after) != 5) {
        std::fprintf(stderr, "job_control.exe failed (exit %d): %s\n", code, text.c_str());
        return false;
    }
    return true;
}

namespace {

// The whole of a host file (the host's files are on drive Z: under Wine);
// empty when unreadable. Files under /proc tell no size: read until the end.
std::string read_host_file(const std::string& path) {
    // Each character is widened as is and '/' becomes '\\': /proc/42/status becomes
    // Z:\proc\42\status.
    std::wstring windows = L"Z:";
    for (char c : path) windows += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    const owned::unique_file file(CreateFileW(
        windows.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, 0, nullptr));
    std::string text;
    if (!file) return text;
    char chunk[4096];
    DWORD got = 0;
    // Reads 4 KB at a time until ReadFile fails or returns 0 bytes, the end of the file.
    while (ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0)
        text.append(chunk, got);
    return text;
}

// The numeric names in a host directory (process or thread ids).
std::vector<unsigned long> numbered_entries(const std::string& dir) {
    std::vector<unsigned long> ids;
    std::wstring pattern = L"Z:";
    for (char c : dir) pattern += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    pattern += L"\\*";
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return ids;
    do {
        wchar_t* end = nullptr;
        const unsigned long id = std::wcstoul(found.cFileName, &end, 10);
        // Only names made wholly of decimal digits count: "42" is kept, while "self", "42x" and
        // "." are not.
        if (end != found.cFileName && *end == L'\0') ids.push_back(id);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return ids;
}

// The number after the first occurrence of label, or 0 when label is absent. In
// "…\nvoluntary_ctxt_switches:\t17\n" it gives 17, as strtoull skips the tab.
unsigned long long field_after(const std::string& text, const char* label) {
    const size_t at = text.find(label);
    return at == std::string::npos
               ? 0
               : std::strtoull(text.c_str() + at + std::strlen(label), nullptr, 10);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

unsigned long host_pid_of(const std::wstring& program) {
    // A host process's first argument is the program as it was started: the
    // Windows path, or the host path for a program started from the host.
    const std::string windows = lower(test_support::to_narrow(program));
    std::string host = windows.compare(0, 2, "z:") == 0 ? windows.substr(2) : std::string();
    for (char& c : host) c = c == '\\' ? '/' : c;
    // The first process whose lowered cmdline, up to its first NUL, matches wins; none gives 0.
    for (unsigned long pid : numbered_entries("/proc")) {
        const std::string cmdline = read_host_file("/proc/" + std::to_string(pid) + "/cmdline");
        const std::string first = lower(cmdline.substr(0, cmdline.find('\0')));
        if (first == windows || (!host.empty() && first == host)) return pid;
    }
    return 0;
}

// True only when at least one thread was read, so an ended process or wrong pid gives false with
// out empty.
bool thread_accounts(unsigned long host_pid, std::vector<thread_account>& out) {
    out.clear();
    const std::string tasks = "/proc/" + std::to_string(host_pid) + "/task";
    for (unsigned long tid : numbered_entries(tasks)) {
        const std::string dir = tasks + "/" + std::to_string(tid);
        const std::string status = read_host_file(dir + "/status");
        if (status.empty()) continue;  // ended meanwhile
        thread_account account;
        account.id = tid;
        account.name = read_host_file(dir + "/comm");
        while (!account.name.empty() && account.name.back() == '\n') account.name.pop_back();
        account.woken = field_after(status, "\nvoluntary_ctxt_switches:");
        // The first figure of schedstat is the time run on a CPU, in ns.
        account.cpu_ns = std::strtoull(read_host_file(dir + "/schedstat").c_str(), nullptr, 10);
        out.push_back(account);
    }
    return !out.empty();
}

}  // namespace bench
