/*
 * Gives a test a registry key it owns: the tree is deleted and recreated on construction and
 * deleted again on destruction, and values are written through set_raw.
 */
#include "fakes/scratch_key.h"

#include <sddl.h>

#include <vector>

#include "common/owned.h"

namespace test_support {

scratch_key::scratch_key(HKEY root, std::wstring path) : root_(root), path_(std::move(path)) {
    RegDeleteTreeW(root_, path_.c_str());
    RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(),
                    nullptr);
}

scratch_key::~scratch_key() {
    key_.reset();
    RegDeleteTreeW(root_, path_.c_str());
}

bool scratch_key::set_raw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    // If the key could not be created, key_ is empty and every write or removal returns false.
    return key_ && RegSetValueExW(key_.get(), name, 0, type, static_cast<const BYTE*>(data),
                                  bytes) == ERROR_SUCCESS;
}

bool scratch_key::set_dword(const wchar_t* name, DWORD value) {
    return set_raw(name, REG_DWORD, &value, sizeof value);
}

bool scratch_key::set_string(const wchar_t* name, const std::wstring& text) {
    // The size counts the terminator: L"ab" is stored as 6 bytes.
    return set_raw(name, REG_SZ, text.c_str(),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

bool scratch_key::remove(const wchar_t* name) {
    return key_ && RegDeleteValueW(key_.get(), name) == ERROR_SUCCESS;
}

std::wstring process_user_sid() {
    std::wstring sid;
    owned::unique_handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return sid;
    DWORD size = 0;
    // The first call only asks for the size; a size of zero leaves the result empty, as does any
    // later failure.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> info(size);
    wchar_t* text = nullptr;
    if (size && GetTokenInformation(token.get(), TokenUser, info.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text)) {
        const owned::unique_local held(text);
        sid = text;
    }
    return sid;
}

}  // namespace test_support
