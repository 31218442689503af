// Who sent a job, and whom and where that client may have it run. Any local
// user can write to the pipe, so a job is only as trusted as its sender.
#pragma once

#include <windows.h>

#include <cstdint>

#include "agent/tools/token_user.h"

// Longest plain account name Windows allows, plus the terminator.
constexpr size_t kAccountNameUnits = 257;

// The client as the pipe reader saw it; built from its token by
// read_client_identity and taken as given by the rules below.
struct client_identity {
    bool readable;   // false: the token was missing or could not be read
    bool is_system;  // LocalSystem (the printer's port-side component)
    bool is_admin;   // a member of Administrators (a filtered token is not)
    BYTE sid[SECURITY_MAX_SID_SIZE];
    wchar_t account[kAccountNameUnits];  // plain name, no domain
    wchar_t sid_text[kSidTextUnits];     // "" when it could not be formatted
};

// What a client token may stand for. Any process may hold someone else's
// token at identification level and put it on its thread before it writes,
// so a token counts as its client's identity only at a level that its holder
// could act with; LocalSystem only where the client's process itself runs as
// LocalSystem, as the port-side component inside the spooler does, which may
// open the pipe at any level.
enum class client_standing { refused, ordinary, local_system };
client_standing judge_client_token(bool token_is_system, bool process_is_system,
                                   SECURITY_IMPERSONATION_LEVEL level);

// Fills *identity from a client token; on false the identity is unreadable.
// A null token, or one that judge_client_token refuses, is unreadable without
// a log entry (the last-error value is ERROR_BAD_IMPERSONATION_LEVEL for the
// latter); any other failure is logged. process_is_system: the client's
// process itself runs as LocalSystem.
bool read_client_identity(HANDLE token, bool process_is_system, client_identity* identity);

// The name under which the client's refusals are counted: its SID as text, or
// null when its identity is unknown (a borrowed token names nobody).
inline const wchar_t* refusal_key(const client_identity& client) {
    return client.readable && client.sid_text[0] ? client.sid_text : nullptr;
}

// LocalSystem or a member of Administrators.
inline bool is_privileged(const client_identity& client) {
    return client.readable && (client.is_system || client.is_admin);
}

// LocalSystem and administrators may name anyone; any other client only its
// own account, compared as Windows compares account names.
bool may_name_user(const client_identity& client, const wchar_t* user_name);

// Whether the chosen session may run the job of this client. session_user is
// the SID of the session's user, or null when it is unknown. The self session
// (the service's own context) is open to an ordinary client only where an
// administrator allowed it; any other session must be the client's own.
bool may_run_in_session(const client_identity& client, uint32_t session_id,
                        const void* session_user, bool self_allowed);

// Progress and the converter get the job ini path unquoted, and in the self
// session they run as LocalSystem: there a blank in the path of an ordinary
// client would add arguments to programs running as LocalSystem.
bool may_pass_job_ini(const client_identity& client, uint32_t session_id, const wchar_t* job_ini);

// Copies the SID of the user logged on to a session into sid (at least
// SECURITY_MAX_SID_SIZE bytes); false, with the failure logged, when there is
// none.
bool read_session_user(uint32_t session_id, BYTE* sid);
