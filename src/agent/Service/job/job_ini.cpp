#define LOG_MODULE "..\\src\\Service"
#include "diag/log.h"

#include "agent/Service/job/job_ini.h"

#include <cwchar>

#include "agent/Service/job/client_scope.h"

namespace {

// Longer than the long form of any job ini path (1023) or spool file path
// (2047) a job holds.
constexpr DWORD kFullPathUnits = 4096;
constexpr DWORD kSpoolTypeUnits = 1024;
constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
constexpr size_t kLongPrefixUnits = 4;

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "X:\" at path; with '/' too unless the path is in the long form.
bool is_drive_root(const wchar_t* path, bool long_form) {
    return is_drive_letter(path[0]) && path[1] == L':' &&
           (path[2] == L'\\' || (!long_form && path[2] == L'/'));
}

// Windows takes the long form literally: a '/', "." or ".." there does not
// mean what it means in the short form.
bool is_literal(const wchar_t* path) {
    if (std::wcschr(path, L'/')) return false;
    for (const wchar_t* part = path; part; part = std::wcschr(part, L'\\')) {
        if (*part == L'\\') ++part;
        const size_t length = std::wcscspn(part, L"\\");
        if ((length == 1 || length == 2) && std::wcsncmp(part, L"..", length) == 0) return false;
    }
    return true;
}

bool copy_fitting(const wchar_t* text, wchar_t* buffer, DWORD units) {
    const size_t length = std::wcslen(text);
    if (length >= units) return false;
    std::wmemcpy(buffer, text, length + 1);
    return true;
}

}  // namespace

bool long_local_path(const wchar_t* path, wchar_t* buffer, DWORD units) {
    if (!path || !buffer || units <= kLongPrefixUnits) return false;
    for (const wchar_t* c = path; *c; ++c) {
        if (*c < L' ' || *c == 0x7F || *c == L'"') return false;
    }
    if (std::wcsncmp(path, kLongPrefix, kLongPrefixUnits) == 0) {
        const wchar_t* const local = path + kLongPrefixUnits;
        return is_drive_root(local, true) && is_literal(local) && copy_fitting(path, buffer, units);
    }
    if (!is_drive_root(path, false)) return false;
    // A device name such as "C:\x\COM1" resolves to "\\.\COM1": no file at all.
    wchar_t* const full = buffer + kLongPrefixUnits;
    const DWORD full_units = units - kLongPrefixUnits;
    const DWORD written = GetFullPathNameW(path, full_units, full, nullptr);
    if (written == 0 || written >= full_units || !is_drive_root(full, true)) return false;
    std::wmemcpy(buffer, kLongPrefix, kLongPrefixUnits);
    return true;
}

bool is_plain_local_path(const wchar_t* path) {
    wchar_t long_path[kFullPathUnits];
    return long_local_path(path, long_path, kFullPathUnits);
}

bool read_job_ini(const wchar_t* job_ini_path, const wchar_t* key, wchar_t* buffer, DWORD units) {
    if (!buffer || units == 0) return false;
    buffer[0] = L'\0';
    // Read by its long form, the name as Windows reads it.
    wchar_t long_path[kFullPathUnits];
    if (!long_local_path(job_ini_path, long_path, kFullPathUnits) || !key) {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER, "read_job_ini(): invalid input parameter.");
        return false;
    }
    const as_job_client client(L"read_job_ini");
    if (!client.ok()) return false;
    GetPrivateProfileStringW(L"Spool", key, L"", buffer, units, long_path);
    return true;
}

spool_skip job_skip(DWORD skip, const wchar_t* job_ini_path) {
    if (skip == 3) return spool_skip::always;
    if (skip != 1 && skip != 2) return spool_skip::none;
    wchar_t type[kSpoolTypeUnits];
    read_job_ini(job_ini_path, L"Type", type, kSpoolTypeUnits);
    if (skip == 1 && std::wcscmp(type, L"EMF") == 0) return spool_skip::emf;
    if (skip == 2 && std::wcscmp(type, L"RAW") == 0) return spool_skip::raw;
    return spool_skip::none;
}
