// Values under HKEY_LOCAL_MACHINE as the package tests read, set and remove
// them, in this test program's registry view (the one the package's binaries
// of this architecture read) unless another view is named.
#pragma once

#include <windows.h>

#include <string>

namespace hklm_values {

#ifdef _WIN64
constexpr REGSAM kOwnView = KEY_WOW64_64KEY;
constexpr REGSAM kOtherView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kOwnView = KEY_WOW64_32KEY;
constexpr REGSAM kOtherView = KEY_WOW64_64KEY;
#endif

struct reg_value {
    bool found = false;
    DWORD type = 0;
    DWORD number = 0;   // a REG_DWORD's
    std::wstring text;  // a REG_SZ's or REG_EXPAND_SZ's, unexpanded
};

reg_value read_value(const wchar_t* key, const wchar_t* name, REGSAM view = kOwnView);
// False unless the value is there with that type.
bool read_dword(const wchar_t* key, const wchar_t* name, DWORD& value);
bool read_string(const wchar_t* key, const wchar_t* name, std::wstring& value);

bool key_exists(const wchar_t* key, REGSAM view = kOwnView);

// Creates the key where it is missing.
bool write_value(const wchar_t* key, const wchar_t* name, DWORD type, const void* data, DWORD size);
bool write_dword(const wchar_t* key, const wchar_t* name, DWORD value);
bool write_string(const wchar_t* key, const wchar_t* name, const std::wstring& value);

bool delete_value(const wchar_t* key, const wchar_t* name);
// The key with all below it; nothing where it is missing.
void delete_tree(const wchar_t* key, REGSAM view);

}  // namespace hklm_values
