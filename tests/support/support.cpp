/*
 * Gives the tests Win32 helpers for files, waiting, starting processes and cleaning up.
 * read_file_from is the one reader under read_file, read_log and wait_for_file. wait_for_file
 * re-reads the whole file after each change in its folder, or at least every 200 ms, until the
 * predicate holds or the deadline passes. start_process is the common way to start a program, with
 * a retry, and run_process waits on what it starts. scratch_dir ties a directory to an object's
 * life: it removes the tree when made and again when destroyed.
 */
#include "support/support.h"

#include <tlhelp32.h>

#include <cwchar>
#include <utility>

#include "common/owned.h"

namespace test_support {

const wchar_t* const kLogPath = L"c:\\tmp\\log";

std::wstring exe_dir() {
    wchar_t path[MAX_PATH];
    // n is the count of characters written, without the terminator, so the string takes exactly
    // the path.
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    // Cuts at the last backslash or slash, so c:\x\t.exe gives c:\x.
    return dir.substr(0, dir.find_last_of(L"\\/"));
}

std::wstring beside_exe(const std::wstring& file_name) { return exe_dir() + L"\\" + file_name; }

std::string read_file(const std::wstring& path) { return read_file_from(path, 0); }

std::string read_file_from(const std::wstring& path, unsigned long long offset) {
    std::string bytes;
    // Sharing write and delete lets it read a file that another process is still writing or may
    // remove; a file that cannot be opened gives an empty string.
    const owned::unique_file file(CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, 0, nullptr));
    if (!file) return bytes;
    LARGE_INTEGER start;
    start.QuadPart = static_cast<LONGLONG>(offset);
    // SetFilePointerEx accepts an offset past the end; the loop then reads nothing and the result
    // is empty.
    if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) return bytes;
    char chunk[65536];
    DWORD got = 0;
    // Appends up to 64 KiB per read until ReadFile fails or reports zero bytes at the end of the
    // file.
    while (ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
        bytes.append(chunk, got);
    }
    return bytes;
}

bool write_file(const std::wstring& path, const std::string& bytes) {
    // CREATE_ALWAYS empties an existing file, so the bytes replace its whole contents.
    const owned::unique_file file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                              CREATE_ALWAYS, 0, nullptr));
    if (!file) return false;
    DWORD written = 0;
    const BOOL ok =
        WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    // True only when the one WriteFile call wrote every byte.
    return ok && written == bytes.size();
}

void ensure_log_dir() { CreateDirectoryW(L"c:\\tmp", nullptr); }

void clear_log() {
    ensure_log_dir();
    // The directory is made first so that later writers find it; a missing log makes DeleteFileW
    // fail, and that result is not checked.
    DeleteFileW(kLogPath);
}

std::string read_log() { return read_file(kLogPath); }

bool file_exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool wait_for_file(const std::wstring& path, const std::function<bool(const std::string&)>& holds,
                   DWORD timeout_ms) {
    // Change notifications work per directory, so the folder is the part of the path before its
    // last backslash.
    const std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
    HANDLE change = FindFirstChangeNotificationW(
        folder.c_str(), FALSE,
        FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_FILE_NAME);
    // The deadline is fixed before the first check, so time spent in holds() and in reading counts
    // against timeout_ms.
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    // Checked once before any wait, so a file that already holds returns at once, even with a zero
    // timeout.
    bool held = holds(read_file(path));
    while (!held && GetTickCount64() < deadline) {
        // The notification wakes us early; the short bound covers a missed one.
        if (change != INVALID_HANDLE_VALUE) {
            WaitForSingleObject(change, 200);
            // Re-arms the notification so that the next change in the folder wakes the following
            // wait.
            FindNextChangeNotification(change);
        } else {
            // Without a notification handle, for example when the folder cannot be watched, it
            // polls every 200 ms.
            Sleep(200);
        }
        held = holds(read_file(path));
    }
    if (change != INVALID_HANDLE_VALUE) FindCloseChangeNotification(change);
    return held;
}

bool wait_for_text(const std::wstring& path, const std::string& text, DWORD timeout_ms) {
    return wait_for_file(
        path, [&](const std::string& contents) { return contents.find(text) != std::string::npos; },
        timeout_ms);
}

bool start_process(const std::wstring& command_line, bool inherit_handles, STARTUPINFOW& startup,
                   PROCESS_INFORMATION& started) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        // CreateProcessW may write to the line it is given.
        std::vector<wchar_t> line(command_line.begin(), command_line.end());
        line.push_back(L'\0');
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit_handles, 0, nullptr,
                           nullptr, &startup, &started)) {
            return true;
        }
        // Any other error stops the retries, and GetLastError still holds it for the caller.
        if (GetLastError() != ERROR_INTERNAL_ERROR) break;
    }
    return false;
}

int run_process(const std::wstring& command_line, DWORD timeout_ms) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    owned::process_info started;
    if (!start_process(command_line, false, si, *started.put())) return -1;
    const owned::unique_handle process(started.release_process());
    int code = -1;
    // Only a process that ended within timeout_ms gives its exit code; a timeout, or a failed
    // GetExitCodeProcess, leaves -1.
    if (WaitForSingleObject(process.get(), timeout_ms) == WAIT_OBJECT_0) {
        DWORD exit_code = 0;
        if (GetExitCodeProcess(process.get(), &exit_code)) code = static_cast<int>(exit_code);
    } else {
        // A process that overran is ended with exit code 1 so that it does not outlive the test.
        TerminateProcess(process.get(), 1);
    }
    return code;
}

std::wstring to_wide(const std::string& text) {
    if (text.empty()) return {};
    // The first call gets the length in wide characters and the second fills the string; empty
    // text returns early because a zero length makes the conversion fail.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], n);
    return wide;
}

std::string to_narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &narrow[0], n,
                        nullptr, nullptr);
    return narrow;
}

namespace {
// What one thread gets: the shared body and its own index.
struct thread_call {
    const std::function<void(int)>* body;
    int index;
};

DWORD WINAPI thread_entry(void* param) {
    auto* call = static_cast<thread_call*>(param);
    (*call->body)(call->index);
    return 0;
}
}  // namespace

void run_threads(int count, const std::function<void(int)>& body) {
    // calls is sized once and never grows, so each pointer handed to a thread stays valid until
    // every thread has been joined below.
    std::vector<thread_call> calls(static_cast<size_t>(count));
    std::vector<owned::unique_handle> threads;
    for (int i = 0; i < count; ++i) {
        calls[static_cast<size_t>(i)] = {&body, i};
        owned::unique_handle t(
            CreateThread(nullptr, 0, thread_entry, &calls[static_cast<size_t>(i)], 0, nullptr));
        // A thread that could not be made is left out, so its index never runs and nothing reports
        // it.
        if (t) threads.push_back(std::move(t));
    }
    for (owned::unique_handle& t : threads) {
        WaitForSingleObject(t.get(), INFINITE);
        t.reset();
    }
}

void remove_tree(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = dir + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // Depth first: a folder's contents go before the folder, since RemoveDirectoryW
                // removes only an empty directory.
                remove_tree(path);
            } else {
                // Clears read-only so that DeleteFileW can remove the file.
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(path.c_str());
            }
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    // Runs even when the listing failed, for example for a missing directory, where it simply
    // fails.
    RemoveDirectoryW(dir.c_str());
}

void end_programs_under(const std::wstring& folder) {
    // Each process in the snapshot is opened; one that cannot be opened for terminate and query
    // rights is skipped.
    const owned::unique_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        const owned::unique_handle process(OpenProcess(
            PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (!process) continue;
        wchar_t image[MAX_PATH] = L"";
        DWORD size = MAX_PATH;
        if (QueryFullProcessImageNameW(process.get(), 0, image, &size) &&
            _wcsnicmp(image, folder.c_str(), folder.size()) == 0) {
            TerminateProcess(process.get(), 1);
        }
    }
}

scratch_dir::scratch_dir(const std::wstring& name) {
    ensure_log_dir();
    CreateDirectoryW(L"c:\\tmp\\tests", nullptr);
    // The process id keeps separate runs of the test programs apart: name L"job" in process 40
    // gives c:\tmp\tests\job-40.
    path_ = L"c:\\tmp\\tests\\" + name + L"-" + std::to_wstring(GetCurrentProcessId());
    // Leftovers of an earlier run with the same path are removed before the folder is made again.
    remove_tree(path_);
    CreateDirectoryW(path_.c_str(), nullptr);
}

scratch_dir::scratch_dir(const std::wstring& path, exact_t) : path_(path) {
    remove_tree(path_);
    // The search starts at index 3 to step past a drive root such as c:\, then makes each parent
    // in turn: for c:\a\b\c it makes c:\a, then c:\a\b.
    for (size_t at = path_.find(L'\\', 3); at != std::wstring::npos;
         at = path_.find(L'\\', at + 1)) {
        CreateDirectoryW(path_.substr(0, at).c_str(), nullptr);
    }
    CreateDirectoryW(path_.c_str(), nullptr);
}

scratch_dir::~scratch_dir() { remove_tree(path_); }

unsigned seed_from_environment(const wchar_t* variable, unsigned fallback) {
    wchar_t text[32] = L"";
    const DWORD length = GetEnvironmentVariableW(variable, text, 32);
    // Only a value of 1 to 31 characters is parsed; an unset variable, or one too long for the
    // buffer, gives fallback, and text that is no number gives 0.
    return length > 0 && length < 32 ? wcstoul(text, nullptr, 10) : fallback;
}

}  // namespace test_support
