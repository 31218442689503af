// A token's user SID, as the SID and as text: the one reading of it for the
// pipe reader, the client's identity and the session queries. Nothing here
// logs; each caller logs the failed call under its own name.
#pragma once

#include <windows.h>

#include <cstddef>

// The longest SID in its text form ("S-1-", a 48-bit authority, 15 sub-authorities
// of up to ten digits each), plus the terminator.
constexpr size_t kSidTextUnits = 192;

// Where a reading stopped; the last-error value holds the failed call's code.
enum class token_user_read {
    done,
    query_failed,   // GetTokenInformation()
    copy_failed,    // CopySid()
    format_failed,  // ConvertSidToStringSid()
};

// Copies the token's user SID into sid (SECURITY_MAX_SID_SIZE bytes).
token_user_read read_token_user(HANDLE token, BYTE* sid);

// The SID as text into text; false when it can't be formatted. text is ""
// unless it succeeds.
bool format_sid_text(PSID sid, wchar_t (&text)[kSidTextUnits]);

// The token's user SID as text into text ("" unless done) and, when sid is not
// null, the SID itself into sid (SECURITY_MAX_SID_SIZE bytes).
token_user_read token_user_sid_text(HANDLE token, wchar_t (&text)[kSidTextUnits],
                                    BYTE* sid = nullptr);
