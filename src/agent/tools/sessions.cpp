// Answers questions about Windows sessions: which sessions exist and their states, who is logged
// on to one, and that user's SID as text. The session manager's calls go through session_api(),
// and any memory they return is freed through the same API by session_memory. For the SID,
// copy_user_sid opens a token, either this process's own or the session user's, duplicates it with
// query rights, reads its user SID as text, and copies that into the caller's buffer. get_sid then
// turns the result into a bool plus the thread's last-error value.
#define LOG_MODULE "..\\src\\tools"
#include "diag/log.h"

#include "agent/tools/sessions.h"

#include <cwchar>

#include "common/owned.h"
#include "agent/tools/session_api.h"
#include "agent/tools/token_user.h"

namespace {

// Memory handed out by the session manager, released through the same seam.
template <typename T>
class session_memory {
public:
    session_memory() = default;
    // Frees only memory the API actually handed out; a failed call leaves the slot null.
    ~session_memory() {
        if (memory_) session_api().free_memory(memory_);
    }
    session_memory(const session_memory&) = delete;
    session_memory& operator=(const session_memory&) = delete;

    T** put() { return &memory_; }
    T* get() const { return memory_; }

private:
    T* memory_ = nullptr;
};

bool open_session_token(uint32_t session_id, owned::unique_handle& token) {
    // kSelfSession asks for this process's own user, not a session's user.
    if (session_id == kSelfSession) {
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, token.put())) return true;
        LOG_ERROR("get_sid(): failed to OpenProcessToken().");
        return false;
    }
    if (session_api().query_user_token(session_id, token.put())) return true;
    LOG_ERROR("get_sid(): failed to WTSQueryUserToken().");
    return false;
}

// Fills the buffer and length as get_sid promises; returns the last-error
// value that get_sid ends with (0 only when the string was written).
DWORD copy_user_sid(uint32_t session_id, wchar_t* buffer, uint32_t* length) {
    owned::unique_handle token;
    if (!open_session_token(session_id, token)) return GetLastError();

    owned::unique_handle query_token;
    // The SID is read from this primary duplicate, which carries only query rights.
    if (!DuplicateTokenEx(token.get(), TOKEN_QUERY | TOKEN_QUERY_SOURCE, nullptr,
                          SecurityImpersonation, TokenPrimary, query_token.put())) {
        LOG_ERROR("get_sid(): failed to DuplicateTokenEx().");
        return GetLastError();
    }
    wchar_t text[kSidTextUnits];
    switch (token_user_sid_text(query_token.get(), text)) {
        case token_user_read::done:
            break;
        case token_user_read::format_failed:
            LOG_ERROR("get_sid(): failed to ConvertSidToStringSid().");
            return GetLastError();
        default:  // the query; no SID is copied here
            LOG_ERROR("get_sid(): failed to GetTokenInformation().");
            return GetLastError();
    }
    // For example, "S-1-5-18" needs 9 units with its terminator. A capacity of 5 or a null buffer
    // copies nothing, sets *length to 9 and reports ERROR_INSUFFICIENT_BUFFER.
    const uint32_t needed = static_cast<uint32_t>(wcslen(text)) + 1;
    const bool fits = buffer && *length >= needed;
    if (fits) wmemcpy(buffer, text, needed);
    *length = needed;
    return fits ? ERROR_SUCCESS : ERROR_INSUFFICIENT_BUFFER;
}

}  // namespace

bool enumerate_sid(std::vector<session_entry>& sessions) {
    sessions.clear();
    session_memory<WTS_SESSION_INFOW> listed;
    DWORD count = 0;
    // Because the list is cleared first, a failed enumeration leaves it empty.
    if (!session_api().enumerate_sessions(WTS_CURRENT_SERVER_HANDLE, 0, 1, listed.put(), &count)) {
        LOG_ERROR("enumerate_sid(): failed to WTSEnumerateSessions().");
        return false;
    }
    sessions.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        sessions.push_back(
            {listed.get()[i].SessionId, static_cast<int32_t>(listed.get()[i].State)});
    }
    return true;
}

bool get_uname(uint32_t session_id, std::wstring& user_name) {
    session_memory<wchar_t> name;
    DWORD bytes = 0;
    if (!session_api().query_session_information(WTS_CURRENT_SERVER_HANDLE, session_id, WTSUserName,
                                                 name.put(), &bytes)) {
        LOG_ERROR("get_uname(): failed to WTSQuerySessionInformation().");
        return false;
    }
    // A null name from the API is stored as an empty string.
    user_name.assign(name.get() ? name.get() : L"");
    return true;
}

bool same_account_name(const wchar_t* left, const wchar_t* right) {
    return CompareStringOrdinal(left, -1, right, -1, TRUE) == CSTR_EQUAL;
}

bool session_user_is(uint32_t session_id, const wchar_t* user_name) {
    std::wstring current;
    // A session with no user logged on gives an empty name, which matches nothing, not even an
    // empty user_name.
    return get_uname(session_id, current) && !current.empty() &&
           same_account_name(current.c_str(), user_name);
}

bool get_sid(uint32_t session_id, wchar_t* buffer, uint32_t* length) {
    if (!length) {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER, "get_sid(): invalid input parameter.");
        return false;
    }
    SetLastError(0);
    const DWORD error = copy_user_sid(session_id, buffer, length);
    // The last-error value is set after copy_user_sid's handles are closed, so GetLastError agrees
    // with the returned bool, and is 0 exactly on success.
    SetLastError(error);
    return error == ERROR_SUCCESS;
}
