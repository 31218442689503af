#include "diag/log_file.h"

#include <winternl.h>

#include <atomic>

#include "common/owned.h"

namespace {

constexpr wchar_t kLogDirectory[] = L"c:\\tmp";
constexpr wchar_t kLogName[] = L"log";
// Where another process holds an opportunistic lock on the file, the open
// returns at once instead of waiting for the holder to acknowledge its break.
constexpr ULONG kCompleteIfOplocked = 0x00000100;  // FILE_COMPLETE_IF_OPLOCKED

// A directory any user may create, or replace by a junction or a symbolic
// link: it is opened itself, never its target, and only a plain directory
// serves. The file is then opened relative to this handle, so a swap of the
// name c:\tmp after the check cannot redirect the write.
owned::unique_file open_log_directory() {
    owned::unique_file directory(
        CreateFileW(kLogDirectory, FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    if (!directory || !GetFileInformationByHandle(directory.get(), &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        return owned::unique_file();
    }
    return directory;
}

// The name itself is opened (never the target of a link planted there), and
// anything but a plain file with one name is dropped like an open failure.
HANDLE open_plain_log_file() {
    const owned::unique_file directory = open_log_directory();
    if (!directory) return INVALID_HANDLE_VALUE;
    UNICODE_STRING name;
    name.Buffer = const_cast<wchar_t*>(kLogName);
    name.Length = static_cast<USHORT>((sizeof kLogName) - sizeof(wchar_t));
    name.MaximumLength = static_cast<USHORT>(sizeof kLogName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, directory.get(), nullptr);
    IO_STATUS_BLOCK status;
    HANDLE opened = nullptr;
    const NTSTATUS result = NtCreateFile(
        &opened, FILE_APPEND_DATA | SYNCHRONIZE, &attributes, &status, nullptr,
        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_IF,
        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT |
            kCompleteIfOplocked,
        nullptr, 0);
    if (result < 0) return INVALID_HANDLE_VALUE;  // an error status
    owned::unique_file file(opened);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        info.nNumberOfLinks > 1) {
        return INVALID_HANDLE_VALUE;
    }
    return file.release();
}

// Read by the log's writer while a test may replace it.
std::atomic<HANDLE (*)()> current_open{open_plain_log_file};

}  // namespace

namespace diag {

log_file_api_table log_file_api() { return {current_open.load()}; }

log_file_api_table set_log_file_api(const log_file_api_table& table) {
    return {current_open.exchange(table.open_log_file)};
}

}  // namespace diag
