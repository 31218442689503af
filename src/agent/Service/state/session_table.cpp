// Maps user names to session ids, so that a job for a user can run in that user's session.
// fill_session_table fills the table during the state's build. add_session_info adds entries later
// under session_table_mutex. find_session_id resolves a name, checking that the entry's session
// still belongs to that user, with fall-backs for Guest and domain users chosen by the policy.
// Each access after the build goes through table_lock, which waits at most 5000 ms and gives up on
// an abandoned mutex.
#define LOG_MODULE "..\\src\\Service"
#include "diag/log.h"

#include "agent/Service/state/session_table.h"

#include <cwchar>
#include <vector>

#include "common/lock.h"
#include "agent/tools/session_api.h"
#include "agent/tools/sessions.h"

session_table_map& session_table = *new session_table_map;
HANDLE session_table_mutex = nullptr;

namespace {

// The upper bound on each wait for session_table_mutex; on a timeout the lookup or addition is
// dropped.
constexpr DWORD kTableWaitMs = 5000;
const wchar_t kGuest[] = L"Guest";

// Holds session_table_mutex for its lifetime when the wait succeeded. Unlike
// the shared lock scopes it gives up on an abandoned mutex: a writer of this
// table may have been cut off mid-change. The caller names itself for the
// wait's warnings.
class table_lock {
public:
    // The wait happens here; held_ is const, so the lock is kept or not for the object's whole
    // life.
    table_lock(const wchar_t* caller, const wchar_t* user_name)
        : held_(acquire(caller, user_name)) {}
    table_lock(const table_lock&) = delete;
    table_lock& operator=(const table_lock&) = delete;

    bool held() const { return held_.owns(); }

private:
    static owned::mutex_scope acquire(const wchar_t* caller, const wchar_t* user_name) {
        owned::mutex_wait waited = owned::mutex_wait::failed;
        // Starts as failed, so any outcome the scope does not report reads as a failure.
        owned::mutex_scope owner(session_table_mutex, kTableWaitMs, &waited);
        switch (waited) {
            case owned::mutex_wait::acquired:
                return owner;
            case owned::mutex_wait::abandoned:
                // The wait made this thread the owner: handed back unused.
                return owned::mutex_scope();
            case owned::mutex_wait::timeout:
                LOG_WARNING(L"%ls(): failed to WaitForSingleObject():WAIT_TIMEOUT for \"%ls\".",
                            caller, user_name);
                return owned::mutex_scope();
            case owned::mutex_wait::failed:
                LOG_WARNING(L"%ls(): failed to WaitForSingleObject():WAIT_FAILED for \"%ls\".",
                            caller, user_name);
                return owned::mutex_scope();
        }
        // Reached only by a value outside the four listed, which counts as not held.
        return owned::mutex_scope();
    }

    const owned::mutex_scope held_;
};

}  // namespace

// Takes no lock. A user with two sessions ends up with whichever session is listed last, and
// sessions without a user name are left out.
void fill_session_table() {
    std::vector<session_entry> sessions;
    if (!enumerate_sid(sessions)) LOG_WARNING("service_main(): failed to enumerate_sid().");
    for (const session_entry& session : sessions) {
        std::wstring user_name;
        if (get_uname(session.session_id, user_name) && !user_name.empty()) {
            session_table[user_name] = session.session_id;
        }
    }
}

void add_session_info(session_table_map& table, uint32_t session_id) {
    std::wstring user_name;
    // The name is looked up before the lock is taken, so the slow query does not hold the mutex. A
    // session with no name adds nothing.
    if (!get_uname(session_id, user_name) || user_name.empty()) return;
    const table_lock lock(L"add_session_info", user_name.c_str());
    // Overwrites an earlier entry for the same name; a lock that could not be taken drops the
    // entry, with the lock's warning logged.
    if (lock.held()) table[user_name] = session_id;
}

// Tries the table first, then the Guest path, then the policy's fall-back. For example, "alice" at
// session 3, with session 3 still hers, gives 3. If session 3 is now another user's, a warning is
// logged and, when domain_allowed, she is handled as a domain user.
bool find_session_id(const wchar_t* user_name, uint32_t* session_id, const session_policy& policy) {
    if (!user_name || !session_id) {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER, "find_session_id(): invalid input parameter.");
        return false;
    }
    const table_lock lock(L"find_session_id", user_name);
    if (!lock.held()) return false;
    const auto found = session_table.find(user_name);
    if (found != session_table.end()) {
        // With self_allowed, even a user in the table gets kSelfSession rather than the stored id.
        if (policy.self_allowed) {
            *session_id = kSelfSession;
            return true;
        }
        // The entry outlives its session, and ids are reused: the job runs
        // there only while the session is still the user's; otherwise the
        // user counts as one the service has not seen.
        if (session_user_is(found->second, user_name)) {
            *session_id = found->second;
            return true;
        }
        LOG_WARNING(L"find_session_id(): session %lu is no longer a session of \"%ls\".",
                    static_cast<unsigned long>(found->second), user_name);
    }
    // An exact, case-sensitive match with "Guest".
    if (wcscmp(user_name, kGuest) == 0) {
        LOG_WARNING("find_session_id(): \"Guest\" session was detected.");
        // A Guest session that is found wins whatever guest_allowed says.
        if (find_guest_session_id(session_id)) {
            LOG_WARNING("find_session_id(): \"Guest\" session ID was found.");
            return true;
        }
        if (!policy.guest_allowed) {
            LOG_WARNING("find_session_id(): \"Guest\" session ID was not found.");
            return false;
        }
    } else if (!policy.domain_allowed) {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER,
                       L"find_session_id(): can't find user name \"%ls\" in the table.", user_name);
        return false;
    } else {
        LOG_WARNING(L"find_session_id(): domain \"%ls\" session ID was detected.", user_name);
    }
    // The fall-back for a domain user or a Guest without a session of its own.
    if (policy.self_allowed) {
        *session_id = kSelfSession;
        return true;
    }
    *session_id = find_first_active_session_id();
    if (*session_id != kSelfSession) return true;
    LOG_WARNING("find_session_id(): active session ID was not found.");
    return false;
}

// Prefers the console session when it is active, otherwise the first active session in listing
// order. With sessions 1 and 2 both active and console 2, the result is 2; with console 5 not
// active, it is 1. The result is kSelfSession when no session is active or the listing fails.
uint32_t find_first_active_session_id() {
    const uint32_t console = session_api().get_active_console_session_id();
    std::vector<session_entry> sessions;
    if (!enumerate_sid(sessions)) {
        LOG_ERROR("find_first_active_session_id(): failed to enumerate_sid().");
        return kSelfSession;
    }
    uint32_t first_active = kSelfSession;
    for (const session_entry& session : sessions) {
        if (session.state != WTSActive) continue;
        if (session.session_id == console) return console;
        if (first_active == kSelfSession) first_active = session.session_id;
    }
    return first_active;
}

// Takes the first session whose user name equals "Guest" exactly; *session_id is left unchanged
// when there is none.
bool find_guest_session_id(uint32_t* session_id) {
    std::vector<session_entry> sessions;
    if (!enumerate_sid(sessions)) {
        LOG_ERROR("find_guest_session_id(): failed to enumerate_sid().");
        return false;
    }
    for (const session_entry& session : sessions) {
        std::wstring user_name;
        if (get_uname(session.session_id, user_name) && user_name == kGuest) {
            *session_id = session.session_id;
            return true;
        }
    }
    return false;
}
