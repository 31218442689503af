#define LOG_MODULE "..\\src\\pipe_srv"
#include "diag/log.h"

#include <cwchar>
#include <new>
#include <string>

#include "common/owned.h"
#include "diag/refusal_log.h"
#include "agent/pipe_srv/pipe_reader.h"
#include "agent/pipe_srv/pipe_srv.h"

namespace {

constexpr DWORD kReceiveBytes = sizeof(pipe_instance::units);
static_assert(kReceiveBytes == 8192, "a message is at most 8192 bytes");
constexpr DWORD kPipeBufferBytes = 4096;
// A client that connects and stays silent gives its instance back after this.
constexpr DWORD kSilentClientMs = 5000;
constexpr DWORD kOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
// The first instance or none: a process that holds the name already makes the
// start fail instead of sharing the name and receiving jobs.
constexpr DWORD kFirstOpenMode = kOpenMode | FILE_FLAG_FIRST_PIPE_INSTANCE;
// Jobs name files that the LocalSystem service deletes later: local clients only.
constexpr DWORD kPipeMode =
    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
// The server creates every instance the name allows itself, so none can be
// added, whatever the caller's rights.
constexpr DWORD kMaxInstances = pipe_limits::kInstances;
static_assert(kMaxInstances + 1 <= MAXIMUM_WAIT_OBJECTS, "the reader waits on all at once");

// The pipe's security, in fixed storage: network logons get nothing,
// LocalSystem and Administrators full control, and any other local user just
// enough to write one message (no FILE_CREATE_PIPE_INSTANCE).
class pipe_security {
public:
    pipe_security() = default;
    pipe_security(const pipe_security&) = delete;
    pipe_security& operator=(const pipe_security&) = delete;

    // False, logged, when the descriptor can't be built.
    bool build() {
        ACL* acl = reinterpret_cast<ACL*>(acl_);
        if (!InitializeAcl(acl, sizeof acl_, ACL_REVISION)) {
            LOG_ERROR("pipe_srv_read_pipe_proc(): failed to InitializeAcl().");
            return false;
        }
        for (const entry& e : kEntries) {
            if (!add(acl, e)) return false;
        }
        if (!InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE)) {
            LOG_ERROR("pipe_srv_read_pipe_proc(): failed to InitializeSecurityDescriptor().");
            return false;
        }
        // Not inherited: no program that a job starts gets the server's end.
        attributes_ = SECURITY_ATTRIBUTES{sizeof attributes_, &descriptor_, FALSE};
        return true;
    }

    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    struct entry {
        bool allow;
        WELL_KNOWN_SID_TYPE who;
        DWORD access;
    };
    // A deny comes first to take effect.
    static constexpr entry kEntries[] = {
        {false, WinNetworkSid, FILE_ALL_ACCESS},
        {true, WinLocalSystemSid, FILE_ALL_ACCESS},
        {true, WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
        {true, WinAuthenticatedUserSid, contracts::kJobPipeClientAccess},
    };
    static constexpr size_t kEntryCount = sizeof kEntries / sizeof kEntries[0];
    static constexpr size_t kAclBytes =
        sizeof(ACL) +
        kEntryCount * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + SECURITY_MAX_SID_SIZE);

    static bool add(ACL* acl, const entry& e) {
        DWORD sid[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
        DWORD sid_bytes = sizeof sid;
        if (!CreateWellKnownSid(e.who, nullptr, sid, &sid_bytes)) {
            LOG_ERROR("pipe_srv_read_pipe_proc(): failed to CreateWellKnownSid().");
            return false;
        }
        const BOOL added = e.allow ? AddAccessAllowedAce(acl, ACL_REVISION, e.access, sid)
                                   : AddAccessDeniedAce(acl, ACL_REVISION, e.access, sid);
        if (!added) {
            LOG_ERROR(e.allow ? "pipe_srv_read_pipe_proc(): failed to AddAccessAllowedAce()."
                              : "pipe_srv_read_pipe_proc(): failed to AddAccessDeniedAce().");
        }
        return added != FALSE;
    }

    DWORD acl_[(kAclBytes + sizeof(DWORD) - 1) / sizeof(DWORD)];  // an ACL is DWORD-aligned
    SECURITY_DESCRIPTOR descriptor_;
    SECURITY_ATTRIBUTES attributes_;
};

using phase = pipe_instance::phase;

// Whether the token counts as a member of Administrators: the group enabled
// and not for deny only (a token that UAC filtered is no member). Read from the
// token's groups in one query; a token with more groups than the buffer holds
// is asked the long way.
bool is_administrator(HANDLE process_token) {
    DWORD admins[SECURITY_MAX_SID_SIZE / sizeof(DWORD)];
    DWORD sid_bytes = sizeof admins;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &sid_bytes)) return false;
    DWORD groups_storage[2048];  // 8 KB, DWORD-aligned as TOKEN_GROUPS needs
    DWORD size = 0;
    if (GetTokenInformation(process_token, TokenGroups, groups_storage, sizeof groups_storage,
                            &size)) {
        const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(groups_storage);
        for (DWORD i = 0; i < groups->GroupCount; ++i) {
            const SID_AND_ATTRIBUTES& group = groups->Groups[i];
            if (EqualSid(group.Sid, admins)) {
                return (group.Attributes & SE_GROUP_ENABLED) &&
                       !(group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY);
            }
        }
        return false;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    owned::unique_handle identification;
    BOOL member = FALSE;
    return DuplicateToken(process_token, SecurityIdentification, identification.put()) &&
           CheckTokenMembership(identification.get(), admins, &member) && member;
}

// Connections of this account that the reader holds now.
size_t connections_of(const pipe_server* server, const pipe_sender& sender) {
    size_t count = 0;
    for (const pipe_instance& other : server->instances) {
        if (other.at == phase::reading && std::wcscmp(other.sender.sid, sender.sid) == 0) ++count;
    }
    return count;
}

// Reads the connected client's account from its process (a thread's token can
// be borrowed, the process's own account cannot); the sender stays blank when
// the process can't be read.
void read_sender(HANDLE pipe, pipe_sender& sender) {
    sender = pipe_sender{};
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid)) return;
    const owned::unique_handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    owned::unique_handle token;
    if (!process || !OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, token.put())) {
        return;
    }
    BYTE sid[SECURITY_MAX_SID_SIZE];
    if (token_user_sid_text(token.get(), sender.sid, sid) != token_user_read::done) return;
    sender.process_is_system = IsWellKnownSid(sid, WinLocalSystemSid) != FALSE;
    sender.privileged = sender.process_is_system || is_administrator(token.get());
}

// Whether the connected client may hold one more connection; an account that
// can't be read counts as one.
bool admit_client(pipe_server* server, pipe_instance& instance) {
    pipe_sender& sender = instance.sender;
    read_sender(instance.pipe.get(), sender);
    if (sender.privileged) return true;
    if (connections_of(server, sender) < pipe_limits::kConnectionsPerAccount) return true;
    LOG_REFUSAL(sender.sid[0] ? sender.sid : nullptr, ERROR_PIPE_BUSY,
                "pipe_srv_read_pipe_proc(): connection dropped: the client's account holds "
                "its share of the pipe's instances.");
    return false;
}

// The connected client's token, taken while the client is still connected; a
// null token when it could not be read (the job is then refused downstream).
// False only when this thread could not go back to its own identity, after
// which it must not serve anyone any more.
bool take_client_token(HANDLE pipe, owned::unique_handle& token) {
    token.reset();
    if (!ImpersonateNamedPipeClient(pipe)) return true;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE,
                         TRUE, token.put())) {
        token.reset();
    }
    if (!RevertToSelf()) {
        LOG_ERROR("pipe_srv_read_pipe_proc(): failed to RevertToSelf().");
        return false;
    }
    return true;
}

// Queues the received units, up to the first NUL, against the sender's share:
// a named user's when LocalSystem or an administrator sent it, otherwise the
// sending account's own, so that nobody fills another user's share.
void queue_message(pipe_server* server, const pipe_instance& instance, DWORD bytes,
                   owned::unique_handle client_token) {
    const wchar_t* units = instance.units;
    const size_t count = bytes / sizeof(wchar_t);  // an odd last byte is ignored
    const wchar_t* nul = std::char_traits<wchar_t>::find(units, count, L'\0');
    job_queue::admit admitted = job_queue::admit::no_memory;
    std::wstring sender;
    try {
        pipe_message message{std::wstring(units, nul ? static_cast<size_t>(nul - units) : count),
                             std::move(client_token), instance.sender.process_is_system};
        std::wstring user = message_user(message.text);
        sender = instance.sender.privileged ? user : std::wstring(instance.sender.sid);
        admitted = server->queue->push(std::move(message), user, sender);
    } catch (const std::bad_alloc&) {}
    switch (admitted) {
        case job_queue::admit::queued:
            break;
        case job_queue::admit::sender_full:
            LOG_REFUSAL(sender.c_str(), ERROR_NOT_ENOUGH_QUOTA,
                        "pipe_srv_read_pipe_proc(): message refused: its sender's share of the "
                        "queue is full.");
            break;
        case job_queue::admit::queue_full:
            LOG_REFUSAL(sender.c_str(), ERROR_NOT_ENOUGH_QUOTA,
                        "pipe_srv_read_pipe_proc(): message refused: the queue is full.");
            break;
        case job_queue::admit::no_memory:
            LOG_ERROR_CODE(ERROR_NOT_ENOUGH_MEMORY, "pipe_srv_read_pipe_proc(): failed to new().");
            break;
    }
}

// Serves the instances until the stop: each one listens, admits its client,
// reads one message with a time limit, queues it and listens again. Every
// operation is overlapped, so one silent client holds only its own instance,
// and completions come through one port in the order they happened, so
// messages are queued in the order their clients connected.
class reader {
public:
    explicit reader(pipe_server* server) : server_(server) {}

    void run() {
        serve();
        end();
    }

private:
    enum class step { wait, listen, connected, read, read_failed, connect_failed, end };

    // Until the stop, or a failure that ends the reader.
    void serve() {
        for (pipe_instance& instance : server_->instances) {
            if (!drive(instance, step::listen)) return;
        }
        for (;;) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            const BOOL ok = GetQueuedCompletionStatus(server_->completion_port.get(), &bytes, &key,
                                                      &overlapped, next_timeout());
            if (!overlapped) {
                if (ok && key == pipe_srv_stop_key) return;
                if (!ok && GetLastError() == WAIT_TIMEOUT) {
                    if (!drop_silent_clients()) return;
                    continue;
                }
                LOG_ERROR("pipe_srv_read_pipe_proc(): failed to WaitForMultipleObjects().");
                return;
            }
            if (key >= server_->instances.size()) continue;
            pipe_instance& instance = server_->instances[key];
            instance.pending = false;
            if (!drive(instance, settled(instance, ok != FALSE), bytes)) return;
        }
    }

    // Runs one instance on until it waits for I/O or is left idle; false when
    // the reader must end. bytes: what a settled read received.
    bool drive(pipe_instance& instance, step next, DWORD bytes = 0) {
        for (;;) {
            switch (next) {
                case step::wait:
                    return true;
                case step::end:
                    return false;
                case step::listen:
                    next = listen(instance);
                    break;
                case step::connected:
                    next = admit_client(server_, instance) ? start_read(instance, bytes)
                                                           : disconnect(instance);
                    break;
                case step::read:
                    next = queue(instance, bytes);
                    break;
                case step::read_failed:
                    // Any client can cause it at will (too long a message, a
                    // close without one): counted as its refused jobs are.
                    LOG_REFUSAL(instance.sender.sid[0] ? instance.sender.sid : nullptr,
                                GetLastError(), "pipe_srv_read_pipe_proc(): failed to ReadFile().");
                    next = disconnect(instance);
                    break;
                case step::connect_failed:
                    LOG_ERROR("pipe_srv_read_pipe_proc(): failed to ConnectNamedPipe().");
                    next = disconnect(instance);
                    break;
            }
        }
    }

    static void restart(pipe_instance& instance, pipe_instance::phase at) {
        instance.overlapped = OVERLAPPED{};
        instance.at = at;
        instance.cancelled = false;
    }

    // An operation that did not fail at once completes through the port.
    static step pending(pipe_instance& instance) {
        instance.pending = true;
        return step::wait;
    }

    static step listen(pipe_instance& instance) {
        restart(instance, phase::listening);
        if (ConnectNamedPipe(instance.pipe.get(), &instance.overlapped)) {
            return instance.completes_inline ? step::connected : pending(instance);
        }
        // A client that came before the listen is connected already; one that
        // also went again left its message readable (or nothing, which the read reports).
        switch (GetLastError()) {
            case ERROR_IO_PENDING:
                return pending(instance);
            case ERROR_PIPE_CONNECTED:
            case ERROR_NO_DATA:
                return step::connected;
            default:
                // Left alone: listening again at once could only fail again.
                LOG_ERROR("pipe_srv_read_pipe_proc(): failed to ConnectNamedPipe().");
                instance.at = phase::idle;
                return step::wait;
        }
    }

    // A read that completes at once is taken at once where the instance skips
    // the port for it; elsewhere its completion comes through the port too.
    static step start_read(pipe_instance& instance, DWORD& bytes) {
        restart(instance, phase::reading);
        instance.read_deadline = GetTickCount64() + kSilentClientMs;
        const BOOL read = ReadFile(instance.pipe.get(), instance.units, kReceiveBytes, nullptr,
                                   &instance.overlapped);
        // A message too long for the buffer has completed too, with that warning.
        const DWORD error = read ? ERROR_SUCCESS : GetLastError();
        if (error == ERROR_IO_PENDING) return pending(instance);
        if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) return step::read_failed;
        if (!instance.completes_inline) return pending(instance);
        return GetOverlappedResult(instance.pipe.get(), &instance.overlapped, &bytes, FALSE)
                   ? step::read
                   : step::read_failed;
    }

    // What an operation that completed means for its instance; a read cut
    // off at its time limit is a time-out.
    static step settled(const pipe_instance& instance, bool ok) {
        if (instance.at == phase::listening) return ok ? step::connected : step::connect_failed;
        if (!ok && instance.cancelled && GetLastError() == ERROR_OPERATION_ABORTED) {
            SetLastError(ERROR_TIMEOUT);
        }
        return ok ? step::read : step::read_failed;
    }

    step queue(pipe_instance& instance, DWORD bytes) {
        owned::unique_handle token;
        if (!take_client_token(instance.pipe.get(), token)) return step::end;
        queue_message(server_, instance, bytes, std::move(token));
        return disconnect(instance);
    }

    static step disconnect(pipe_instance& instance) {
        DisconnectNamedPipe(instance.pipe.get());
        return step::listen;
    }

    DWORD next_timeout() const {
        ULONGLONG nearest = 0;
        bool any = false;
        for (const pipe_instance& instance : server_->instances) {
            if (instance.at != phase::reading || instance.cancelled) continue;
            if (!any || instance.read_deadline < nearest) nearest = instance.read_deadline;
            any = true;
        }
        if (!any) return INFINITE;
        const ULONGLONG now = GetTickCount64();
        return nearest <= now ? 0 : static_cast<DWORD>(nearest - now);
    }

    // Cuts off the reads whose time is up; each completes through the port
    // (a read that completes while it is being cancelled still counts).
    bool drop_silent_clients() {
        const ULONGLONG now = GetTickCount64();
        for (pipe_instance& instance : server_->instances) {
            if (instance.at != phase::reading || instance.cancelled ||
                instance.read_deadline > now) {
                continue;
            }
            instance.cancelled = true;
            if (CancelIoEx(instance.pipe.get(), &instance.overlapped) ||
                GetLastError() != ERROR_NOT_FOUND) {
                continue;
            }
            // Nothing was pending any more: its result is here already.
            instance.pending = false;
            DWORD bytes = 0;
            const BOOL ok =
                GetOverlappedResult(instance.pipe.get(), &instance.overlapped, &bytes, FALSE);
            if (!drive(instance, settled(instance, ok != FALSE), bytes)) return false;
        }
        return true;
    }

    // Leaves no operation pending (their completions are collected, so that
    // nothing writes to an instance once the reader is gone) and no client connected.
    void end() {
        size_t pending = 0;
        for (pipe_instance& instance : server_->instances) {
            if (instance.pending) {
                CancelIoEx(instance.pipe.get(), &instance.overlapped);
                ++pending;
            }
        }
        while (pending > 0) {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            const BOOL ok = GetQueuedCompletionStatus(server_->completion_port.get(), &bytes, &key,
                                                      &overlapped, kSilentClientMs);
            if (!overlapped) {
                if (!ok) break;  // timed out, or the port failed
                continue;        // another stop's packet
            }
            if (key < server_->instances.size() && server_->instances[key].pending) {
                server_->instances[key].pending = false;
                --pending;
            }
        }
        for (pipe_instance& instance : server_->instances) {
            DisconnectNamedPipe(instance.pipe.get());
            instance.at = phase::idle;
        }
    }

    pipe_server* server_;
};

}  // namespace

bool pipe_srv_create_pipe(pipe_server* server) {
    // The reader's own set-up, done before it starts so that the start can
    // fail; its entries keep the reader's name.
    pipe_security security;
    if (!security.build()) return false;
    try {
        server->instances.resize(kMaxInstances);
    } catch (const std::bad_alloc&) {
        LOG_ERROR_CODE(ERROR_NOT_ENOUGH_MEMORY, "pipe_srv_read_pipe_proc(): failed to new().");
        return false;
    }
    // The instances' completions, in the order they happened.
    server->completion_port.reset(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    if (!server->completion_port) {
        LOG_ERROR("pipe_srv_read_pipe_proc(): failed to CreateEvent().");
        return false;
    }
    for (size_t i = 0; i < kMaxInstances; ++i) {
        pipe_instance& instance = server->instances[i];
        instance.pipe.reset(CreateNamedPipeW(
            contracts::kJobPipeName, i == 0 ? kFirstOpenMode : kOpenMode, kPipeMode, kMaxInstances,
            kPipeBufferBytes, kPipeBufferBytes, 0, security.attributes()));
        if (!instance.pipe) {
            LOG_ERROR("pipe_srv_read_pipe_proc(): failed to CreateNamedPipe().");
            return false;
        }
        const HANDLE pipe = instance.pipe.get();
        if (!CreateIoCompletionPort(pipe, server->completion_port.get(), i, 0)) {
            LOG_ERROR("pipe_srv_read_pipe_proc(): failed to CreateEvent().");
            return false;
        }
        instance.completes_inline =
            SetFileCompletionNotificationModes(pipe, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != FALSE;
    }
    // Where the first-instance flag is not honoured (Wine), an instance of a
    // name held elsewhere is refused here as the flag would refuse it.
    DWORD instances = 0;
    if (!GetNamedPipeHandleStateW(server->instances[0].pipe.get(), nullptr, &instances, nullptr,
                                  nullptr, nullptr, 0)) {
        LOG_ERROR("pipe_srv_read_pipe_proc(): failed to GetNamedPipeHandleState().");
        return false;
    }
    if (instances != kMaxInstances) {
        LOG_ERROR_CODE(ERROR_ACCESS_DENIED,
                       "pipe_srv_read_pipe_proc(): failed to CreateNamedPipe().");
        return false;
    }
    return true;
}

unsigned __stdcall pipe_srv_read_pipe_proc(void* param) {
    auto* server = static_cast<pipe_server*>(param);
    if (!server || server->instances.empty() || !server->completion_port || !server->queue) {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER,
                       "pipe_srv_read_pipe_proc(): invalid input parameter.");
        return 0;
    }
    reader(server).run();
    return 0;
}
