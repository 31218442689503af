// Turns a pipe client's token into a client_identity and applies the rules on whom and where that
// client's job may run. read_client_identity zeroes the record, then fill_identity reads the
// impersonation level, copies the user SID, lets judge_client_token accept or refuse it, and
// checks Administrators membership through an identification-level duplicate. It then fills the
// SID text and account name on a best-effort basis. Any failure zeroes the record again, so
// readable stays false and may_name_user and may_run_in_session refuse it. read_session_user
// supplies the session user's SID that may_run_in_session compares.
#define LOG_MODULE "..\\src\\Service"
#include "diag/log.h"

#include "agent/Service/job/client_identity.h"

#include <cstring>
#include <cwchar>

#include "common/owned.h"
#include "agent/tools/session_api.h"
#include "agent/tools/sessions.h"
#include "agent/tools/token_user.h"

namespace {

// Room for the domain that LookupAccountSidW requires; the domain is read but not kept.
constexpr DWORD kDomainUnits = 256;

// Copies the token's user SID into sid; false, with the failed call logged
// under the caller's name, when it can't be read.
bool copy_token_user(HANDLE token, BYTE* sid, const wchar_t* caller) {
    switch (read_token_user(token, sid)) {
        case token_user_read::done:
            return true;
        case token_user_read::copy_failed:
            LOG_ERROR(L"%ls(): failed to CopySid().", caller);
            return false;
        default:  // the query; nothing is formatted here
            LOG_ERROR(L"%ls(): failed to GetTokenInformation().", caller);
            return false;
    }
}

// query_token must be an impersonation token, which is why fill_identity passes its
// identification-level duplicate; *member is written only on success.
bool is_member_of_administrators(HANDLE query_token, bool* member) {
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size)) {
        LOG_ERROR("read_client_identity(): failed to CreateWellKnownSid().");
        return false;
    }
    BOOL is_member = FALSE;
    if (!CheckTokenMembership(query_token, admins, &is_member)) {
        LOG_ERROR("read_client_identity(): failed to CheckTokenMembership().");
        return false;
    }
    *member = is_member != FALSE;
    return true;
}

// The token's impersonation level. A primary token counts as impersonation
// level: whoever holds one may act with it.
bool read_token_level(HANDLE token, SECURITY_IMPERSONATION_LEVEL* level) {
    TOKEN_TYPE type = TokenPrimary;
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenType, &type, sizeof type, &size) ||
        (type != TokenPrimary &&
         !GetTokenInformation(token, TokenImpersonationLevel, level, sizeof *level, &size))) {
        LOG_ERROR("read_client_identity(): failed to GetTokenInformation().");
        return false;
    }
    if (type == TokenPrimary) *level = SecurityImpersonation;
    return true;
}

bool fill_identity(HANDLE token, bool process_is_system, client_identity* identity) {
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    if (!read_token_level(token, &level)) return false;
    if (!copy_token_user(token, identity->sid, L"read_client_identity")) return false;
    // For example, a LocalSystem token sent from a process not running as LocalSystem is judged
    // only by level: identification is refused, while impersonation makes it ordinary, so its
    // Administrators membership is still checked.
    const client_standing standing = judge_client_token(
        IsWellKnownSid(identity->sid, WinLocalSystemSid) != FALSE, process_is_system, level);
    if (standing == client_standing::refused) {
        // read_client_identity saves this code before it zeroes the record, so the caller still
        // sees it.
        SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
        return false;
    }
    identity->is_system = standing == client_standing::local_system;
    if (!identity->is_system) {
        // CheckTokenMembership wants an impersonation token; identification
        // level is all it needs.
        owned::unique_handle query;
        if (!DuplicateTokenEx(token, TOKEN_QUERY, nullptr, SecurityIdentification,
                              TokenImpersonation, query.put())) {
            LOG_ERROR("read_client_identity(): failed to DuplicateTokenEx().");
            return false;
        }
        if (!is_member_of_administrators(query.get(), &identity->is_admin)) return false;
    }
    // Left "" when it can't be formatted.
    if (!format_sid_text(identity->sid, identity->sid_text)) {
        LOG_ERROR("read_client_identity(): failed to ConvertSidToStringSid().");
    }

    // Without a name an ordinary client can name nobody; a privileged one
    // needs none.
    DWORD account_units = kAccountNameUnits;
    wchar_t domain[kDomainUnits];
    DWORD domain_units = kDomainUnits;
    SID_NAME_USE use;
    if (!LookupAccountSidW(nullptr, identity->sid, identity->account, &account_units, domain,
                           &domain_units, &use)) {
        // Cleared so that a failed or truncated lookup leaves no partial name; may_name_user then
        // refuses an ordinary client.
        identity->account[0] = L'\0';
        LOG_ERROR("read_client_identity(): failed to LookupAccountSid().");
    }
    return true;
}

}  // namespace

client_standing judge_client_token(bool token_is_system, bool process_is_system,
                                   SECURITY_IMPERSONATION_LEVEL level) {
    // Both conditions are required, so a LocalSystem token alone gets no special standing;
    // anything else is ordinary only at SecurityImpersonation or above (SecurityDelegation
    // included).
    if (token_is_system && process_is_system) return client_standing::local_system;
    return level >= SecurityImpersonation ? client_standing::ordinary : client_standing::refused;
}

bool read_client_identity(HANDLE token, bool process_is_system, client_identity* identity) {
    // Zeroed first so that a null token returns with readable false and no log entry.
    std::memset(identity, 0, sizeof *identity);
    if (!token) return false;
    if (!fill_identity(token, process_is_system, identity)) {
        // Saved because zeroing the record must not lose ERROR_BAD_IMPERSONATION_LEVEL or the
        // failed call's code.
        const DWORD error = GetLastError();
        std::memset(identity, 0, sizeof *identity);
        SetLastError(error);
        return false;
    }
    identity->readable = true;
    return true;
}

bool may_name_user(const client_identity& client, const wchar_t* user_name) {
    if (!client.readable || !user_name) return false;
    if (is_privileged(client)) return true;
    return client.account[0] != L'\0' && same_account_name(client.account, user_name);
}

bool may_run_in_session(const client_identity& client, uint32_t session_id,
                        const void* session_user, bool self_allowed) {
    if (!client.readable) return false;
    if (is_privileged(client)) return true;
    // For the self session the SID is not compared; only the administrator's setting decides.
    if (session_id == kSelfSession) return self_allowed;
    // The Win32 SID calls take a non-const PSID; these calls only read through it.
    PSID const client_sid = const_cast<BYTE*>(client.sid);
    PSID const user_sid = const_cast<void*>(session_user);
    return user_sid && IsValidSid(user_sid) && IsValidSid(client_sid) &&
           EqualSid(user_sid, client_sid);
}

bool may_pass_job_ini(const client_identity& client, uint32_t session_id, const wchar_t* job_ini) {
    // Outside the self session, any path passes this check, even for an unreadable client; in the
    // self session an ordinary client's null path is refused.
    if (is_privileged(client) || session_id != kSelfSession) return true;
    return job_ini && !wcschr(job_ini, L' ');
}

bool read_session_user(uint32_t session_id, BYTE* sid) {
    owned::unique_handle token;
    // The owned handle closes the token on every return path.
    if (!session_api().query_user_token(session_id, token.put())) {
        LOG_ERROR("read_session_user(): failed to WTSQueryUserToken().");
        return false;
    }
    return copy_token_user(token.get(), sid, L"read_session_user");
}
