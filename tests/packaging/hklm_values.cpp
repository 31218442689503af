/*
 * Reads, writes and deletes values under HKEY_LOCAL_MACHINE. Each call opens a key for just the
 * access it needs and holds it in an owned::unique_hkey for the call's length. read_value,
 * key_exists and delete_tree take a registry view. Value writes and deletes use this program's own
 * view. read_dword and read_string pass no view flag to RegGetValueW.
 */
#include "hklm_values.h"

#include "common/owned.h"

namespace hklm_values {

reg_value read_value(const wchar_t* key, const wchar_t* name, REGSAM view) {
    reg_value value;
    owned::unique_hkey hkey;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | view, hkey.put()) !=
        ERROR_SUCCESS) {
        return value;
    }
    // The buffer starts zeroed and the size passed leaves out its last character. A stored string
    // without a terminator therefore still ends in a zero.
    BYTE data[4096] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    if (RegQueryValueExW(hkey.get(), name, nullptr, &value.type, data, &size) != ERROR_SUCCESS) {
        return value;
    }
    value.found = true;
    // A REG_DWORD of any other size, or any other type, leaves found true with number and text
    // empty.
    if (value.type == REG_DWORD && size == sizeof(DWORD)) {
        CopyMemory(&value.number, data, sizeof(DWORD));
    } else if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
        value.text = reinterpret_cast<const wchar_t*>(data);
    }
    return value;
}

bool read_dword(const wchar_t* key, const wchar_t* name, DWORD& value) {
    DWORD size = sizeof value;
    return RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) ==
           ERROR_SUCCESS;
}

bool read_string(const wchar_t* key, const wchar_t* name, std::wstring& value) {
    wchar_t buffer[2048] = {};
    // The size is in bytes: 2048 characters, or 4096 bytes, terminator included. A longer value
    // makes the read fail.
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    value = buffer;
    return true;
}

bool key_exists(const wchar_t* key, REGSAM view) {
    owned::unique_hkey hkey;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | view, hkey.put()) == ERROR_SUCCESS;
}

bool write_value(const wchar_t* key, const wchar_t* name, DWORD type, const void* data,
                 DWORD size) {
    owned::unique_hkey hkey;
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE | kOwnView,
                           nullptr, hkey.put(), nullptr) == ERROR_SUCCESS &&
           RegSetValueExW(hkey.get(), name, 0, type, static_cast<const BYTE*>(data), size) ==
               ERROR_SUCCESS;
}

bool write_dword(const wchar_t* key, const wchar_t* name, DWORD value) {
    return write_value(key, name, REG_DWORD, &value, sizeof value);
}

bool write_string(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    // The size counts the terminating zero: "abc" is written as 8 bytes.
    return write_value(key, name, REG_SZ, value.c_str(),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

bool delete_value(const wchar_t* key, const wchar_t* name) {
    owned::unique_hkey hkey;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE | kOwnView, hkey.put()) ==
               ERROR_SUCCESS &&
           RegDeleteValueW(hkey.get(), name) == ERROR_SUCCESS;
}

void delete_tree(const wchar_t* key, REGSAM view) {
    owned::unique_hkey hkey;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS | view, hkey.put()) ==
        ERROR_SUCCESS) {
        // Empties the key, then releases the handle before deleting the key itself in the same
        // view.
        RegDeleteTreeW(hkey.get(), nullptr);
        hkey.reset();
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, key, view, 0);
    }
}

}  // namespace hklm_values
