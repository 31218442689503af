/*
 * Reads registry values the way the agent does: raw bytes first, then taken as a number of at most
 * four bytes or as UTF-16 text cut at its first NUL, plus type names and reg.exe switches for
 * messages.
 */
#include "agentcheck/registry.h"

#include <cstring>

namespace agentcheck {

LONG open_key(HKEY root, const std::wstring& path, REGSAM view, owned::unique_hkey& key) {
    return RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, key.put());
}

raw_value read_raw(HKEY key, const wchar_t* name) {
    raw_value value;
    DWORD size = 0;
    // A first call without a buffer only learns the size; the loop retries while the value grows,
    // and any other status ends it with that status kept.
    value.status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
    // The value may grow between the calls: ask again with the new size.
    while (value.status == ERROR_SUCCESS || value.status == ERROR_MORE_DATA) {
        value.data.resize(size);
        value.status = RegQueryValueExW(key, name, nullptr, &value.type, value.data.data(), &size);
        if (value.status == ERROR_SUCCESS) {
            value.data.resize(size);
            break;
        }
    }
    return value;
}

bool read_number(const raw_value& value, DWORD& number) {
    // Fewer bytes fill the low end: the two bytes 05 00 read as 5, and no bytes read as 0.
    if (!value.present() || value.data.size() > sizeof number) return false;
    number = 0;
    if (!value.data.empty()) std::memcpy(&number, value.data.data(), value.data.size());
    return true;
}

std::wstring read_text(const raw_value& value) {
    // Rounding up keeps an odd last byte: 5 bytes make 3 characters, the last one padded with
    // zero.
    std::wstring text((value.data.size() + 1) / sizeof(wchar_t), L'\0');
    if (!value.data.empty()) std::memcpy(&text[0], value.data.data(), value.data.size());
    const size_t end = text.find(L'\0');
    return end == std::wstring::npos ? text : text.substr(0, end);
}

std::wstring type_name(DWORD type) {
    switch (type) {
        case REG_SZ:
            return L"REG_SZ";
        case REG_EXPAND_SZ:
            return L"REG_EXPAND_SZ";
        case REG_BINARY:
            return L"REG_BINARY";
        case REG_DWORD:
            return L"REG_DWORD";
        case REG_MULTI_SZ:
            return L"REG_MULTI_SZ";
        case REG_QWORD:
            return L"REG_QWORD";
        default:
            return L"type " + std::to_wstring(type);
    }
}

std::wstring reg_switch(REGSAM view) { return view == KEY_WOW64_32KEY ? L"/reg:32" : L"/reg:64"; }

}  // namespace agentcheck
