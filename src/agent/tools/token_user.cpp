#include "agent/tools/token_user.h"

#include <sddl.h>

#include <cwchar>

#include "common/owned.h"

namespace {

// TokenUser's answer: the structure and the SID it points into.
union token_user_info {
    TOKEN_USER user;
    BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
};

// Reads the token's user into info and copies its SID into sid when asked.
token_user_read query_token_user(HANDLE token, token_user_info& info, BYTE* sid) {
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, &info, sizeof info, &size)) {
        return token_user_read::query_failed;
    }
    if (sid && !CopySid(SECURITY_MAX_SID_SIZE, sid, info.user.User.Sid)) {
        return token_user_read::copy_failed;
    }
    return token_user_read::done;
}

}  // namespace

token_user_read read_token_user(HANDLE token, BYTE* sid) {
    token_user_info info;
    return query_token_user(token, info, sid);
}

bool format_sid_text(PSID sid, wchar_t (&text)[kSidTextUnits]) {
    text[0] = L'\0';
    wchar_t* formatted = nullptr;
    if (!ConvertSidToStringSidW(sid, &formatted)) return false;
    const owned::unique_local owner(formatted);
    const size_t units = wcslen(formatted);
    if (units >= kSidTextUnits) {  // never for a valid SID: the longest fits
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    wmemcpy(text, formatted, units + 1);
    return true;
}

token_user_read token_user_sid_text(HANDLE token, wchar_t (&text)[kSidTextUnits], BYTE* sid) {
    text[0] = L'\0';
    token_user_info info;
    const token_user_read read = query_token_user(token, info, sid);
    if (read != token_user_read::done) return read;
    return format_sid_text(info.user.User.Sid, text) ? token_user_read::done
                                                     : token_user_read::format_failed;
}
