/*
 * Tests the service's user-to-session table and the lookups built on it, over a scripted session
 * list: fill_session_table and add_session_info fill and update the table, find_session_id picks a
 * session for a user under a guest, domain and self policy, and find_first_active_session_id and
 * find_guest_session_id search the live list. Each test sets the script, makes the calls and
 * checks the table, the chosen id, the last error and the exact log entries. lock_holder holds or
 * abandons session_table_mutex from another thread to test time-outs and abandonment, and
 * lock_is_free checks that the calls gave the mutex back.
 */
#include "agent/Service/state/session_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/Service/state_scope.h"
#include "common/owned.h"
#include "fakes/fake_sessions.h"
#include "support/support.h"
#include "agent/tools/sessions.h"

using namespace test_support;
using fake_sessions::scripted_sessions;
using fake_sessions::session;

namespace {

// Counts every entry of any level, so a test can show nothing was logged beyond the messages it
// expects.
size_t count_entries(const std::string& log) { return log_view(log).entries().size(); }

// Takes session_table_mutex on a thread of its own and keeps it until the
// object dies, or lets that thread end while owning it (abandoned).
class lock_holder {
public:
    // held_ and release_ exist before the thread starts, since members are built before the
    // constructor body. Waiting for held_ means the mutex is owned when the constructor returns;
    // when abandoning, waiting for the thread's end means its owner is gone, so the next wait on
    // the mutex gets WAIT_ABANDONED.
    explicit lock_holder(bool abandon) : abandon_(abandon) {
        thread_.reset(CreateThread(nullptr, 0, run, this, 0, nullptr));
        WaitForSingleObject(held_.get(), INFINITE);
        if (abandon_) WaitForSingleObject(thread_.get(), INFINITE);
    }
    // For an abandoning holder the thread has already ended, so both steps return at once.
    ~lock_holder() {
        SetEvent(release_.get());
        WaitForSingleObject(thread_.get(), INFINITE);
    }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;

private:
    static DWORD WINAPI run(void* parameter) {
        auto* self = static_cast<lock_holder*>(parameter);
        WaitForSingleObject(session_table_mutex, INFINITE);
        SetEvent(self->held_.get());
        // Returning while owning the mutex leaves it abandoned.
        if (self->abandon_) return 0;
        WaitForSingleObject(self->release_.get(), INFINITE);
        ReleaseMutex(session_table_mutex);
        return 0;
    }

    const bool abandon_;
    const owned::unique_handle held_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    const owned::unique_handle release_{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    owned::unique_handle thread_;
};

// Whether another thread can take the lock at once (so nobody owns it).
bool lock_is_free() {
    bool free = false;
    // The wait runs on another thread because a mutex can be taken again by the thread that owns
    // it, so a wait from the test thread would succeed even while that thread held it.
    run_threads(1, [&](int) {
        const DWORD wait = WaitForSingleObject(session_table_mutex, 0);
        free = wait == WAIT_OBJECT_0;
        // WAIT_ABANDONED also hands over ownership, so the mutex is released then too, but it
        // counts as not free since nobody had cleared the abandonment.
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(session_table_mutex);
    });
    return free;
}

// The service's state over a session script that each test sets; it starts
// with an empty table.
class SessionTable : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(state_.built());
        ASSERT_NE(state_.session_mutex(), nullptr);
        clear_log();
    }

    // sessions_ is declared first, so the script exists while the service state is built and
    // outlives it.
    scripted_sessions sessions_;
    service_tests::state_scope state_;
};

}  // namespace

// A later session of a user replaces an earlier one, so alice ends at 3, and names are keys as
// spelt, so Alice is a separate entry. Session 0 has no user and is skipped; bob's session, whose
// name query fails, is left out with one get_uname entry.
TEST_F(SessionTable, FillKeepsTheLastSessionOfEachUser) {
    sessions_.set_sessions({{1, WTSActive, L"alice"},
                            {0, WTSDisconnected, L""},
                            {2, WTSActive, L"bob", ERROR_ACCESS_DENIED},
                            {3, WTSDisconnected, L"alice"},
                            {4, WTSActive, L"Alice"}});
    fill_session_table();
    EXPECT_EQ(state_.sessions(), (session_table_map{{L"alice", 3}, {L"Alice", 4}}));
    EXPECT_EQ(
        count_log_messages(read_log(), "get_uname(): failed to WTSQuerySessionInformation()."), 1u);
}

// A failed enumeration leaves the table empty and is logged twice, by enumerate_sid and
// service_main, at WARNING level.
TEST_F(SessionTable, FillWithoutASessionListOnlyWarns) {
    sessions_.fail_enumeration(RPC_S_SERVER_UNAVAILABLE);
    fill_session_table();
    EXPECT_TRUE(state_.sessions().empty());
    const std::string log = read_log();
    EXPECT_EQ(count_log_messages(log, "enumerate_sid(): failed to WTSEnumerateSessions()."), 1u);
    EXPECT_EQ(count_log_messages(log, "service_main(): failed to enumerate_sid()."), 1u);
    EXPECT_NE(log.find("\r\nWARNING: file: ..\\src\\Service;"), std::string::npos);
}

// add_session_info reads the session's user at the time of the call: a live session with a user
// sets or replaces that user's entry; a session that is gone or has no user leaves the table as it
// was.
TEST_F(SessionTable, NotificationsAddAndReplaceButNeverRemove) {
    sessions_.set_sessions({{5, WTSActive, L"bob"}, {6, WTSListen, L""}});
    add_session_info(state_.sessions(), 5);
    EXPECT_EQ(state_.sessions(), (session_table_map{{L"bob", 5}}));

    // bob logs off: the entry stays; notifications for sessions without a
    // user, or gone, change nothing.
    sessions_.set_sessions({{6, WTSListen, L""}});
    add_session_info(state_.sessions(), 5);
    add_session_info(state_.sessions(), 6);
    EXPECT_EQ(state_.sessions(), (session_table_map{{L"bob", 5}}));

    sessions_.set_sessions({{7, WTSActive, L"bob"}});
    add_session_info(state_.sessions(), 7);
    EXPECT_EQ(state_.sessions(), (session_table_map{{L"bob", 7}}));
    EXPECT_TRUE(lock_is_free());
}

// Worked from the cases with table alice 1 and bob 5: a user in the table gets its id, or
// kSelfSession when self is allowed. Exactly "Guest" is first looked for among the sessions and
// gets that session if one exists. Failing that, Guest with guest allowed, or any other user
// missing from the table with domain allowed, gets kSelfSession if self is allowed, else the first
// active session; with none active the call fails with id already set to kSelfSession. Otherwise
// it fails and leaves id untouched.
TEST_F(SessionTable, FindSessionIdDecisions) {
    const std::vector<session> guest_disconnected = {{1, WTSActive, L"alice"},
                                                     {2, WTSDisconnected, L"Guest"}};
    const std::vector<session> console_active = {{2, WTSActive, L"dave"}, {1, WTSActive, L"alice"}};
    const std::vector<session> second_active = {{1, WTSDisconnected, L"alice"},
                                                {3, WTSIdle, L""},
                                                {2, WTSActive, L"dave"},
                                                {4, WTSActive, L"eve"}};
    const std::vector<session> none_active = {{1, WTSDisconnected, L"alice"}, {2, WTSListen, L""}};

    constexpr uint32_t kUntouched = 0x1234;
    const std::string guest_detected = "find_session_id(): \"Guest\" session was detected.";
    const std::string guest_found = "find_session_id(): \"Guest\" session ID was found.";
    const std::string guest_not_found = "find_session_id(): \"Guest\" session ID was not found.";
    const std::string no_active = "find_session_id(): active session ID was not found.";
    const std::string domain = "find_session_id(): domain \"carol\" session ID was detected.";
    auto not_in_table = [](const char* user) {
        return std::string("find_session_id(): can't find user name \"") + user +
               "\" in the table.";
    };

    const struct {
        const char* user;
        const std::vector<session>* script;
        session_policy policy;  // guest, domain, self
        bool ok;
        uint32_t id;
        std::vector<std::string> logged;
    } cases[] = {
        {"alice", &none_active, {0, 0, 0}, true, 1, {}},
        {"alice", &none_active, {0, 0, 1}, true, kSelfSession, {}},
        {"ALICE", &console_active, {1, 0, 1}, false, kUntouched, {not_in_table("ALICE")}},
        {"guest", &guest_disconnected, {1, 0, 0}, false, kUntouched, {not_in_table("guest")}},
        {"Guest", &guest_disconnected, {0, 0, 0}, true, 2, {guest_detected, guest_found}},
        {"Guest", &guest_disconnected, {1, 1, 1}, true, 2, {guest_detected, guest_found}},
        {"Guest", &console_active, {0, 1, 1}, false, kUntouched, {guest_detected, guest_not_found}},
        {"Guest", &console_active, {1, 0, 1}, true, kSelfSession, {guest_detected}},
        {"Guest", &console_active, {1, 0, 0}, true, 1, {guest_detected}},
        {"Guest", &second_active, {1, 1, 0}, true, 2, {guest_detected}},
        {"Guest", &none_active, {1, 0, 0}, false, kSelfSession, {guest_detected, no_active}},
        {"carol", &console_active, {1, 0, 1}, false, kUntouched, {not_in_table("carol")}},
        {"carol", &none_active, {0, 1, 1}, true, kSelfSession, {domain}},
        {"carol", &console_active, {0, 1, 0}, true, 1, {domain}},
        {"carol", &second_active, {0, 1, 0}, true, 2, {domain}},
        {"carol", &none_active, {1, 1, 0}, false, kSelfSession, {domain, no_active}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.user << " G" << c.policy.guest_allowed << " D" << c.policy.domain_allowed
                     << " S" << c.policy.self_allowed);
        clear_log();
        // Table, script and log are reset per case, so every case starts from alice 1 and bob 5
        // whatever the one before did.
        state_.sessions() = {{L"alice", 1}, {L"bob", 5}};
        sessions_.set_sessions(*c.script);
        uint32_t id = kUntouched;
        ASSERT_EQ(find_session_id(to_wide(c.user).c_str(), &id, c.policy), c.ok);
        EXPECT_EQ(id, c.id);
        // Only a user refused as missing from the table is checked for ERROR_INVALID_PARAMETER as
        // last error.
        if (c.logged.size() == 1 && c.logged[0] == not_in_table(c.user)) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        const std::string log = read_log();
        for (const std::string& message : c.logged)
            EXPECT_EQ(count_log_messages(log, message), 1u) << message;
        // An equal number of entries and expected messages means nothing else was logged, e.g. no
        // not-in-table entry where a fall-back applied.
        EXPECT_EQ(count_entries(log), c.logged.size()) << log;
        EXPECT_TRUE(lock_is_free());
    }
}

// The table keeps bob at 5 after his logoff, and the id goes to alice next:
// bob's job must not run in her session. Where the session is no longer
// bob's, he counts as a user the service has not seen, and the policy's
// fall-backs decide as for one.
TEST_F(SessionTable, AReusedSessionIdIsNoLongerTheUsers) {
    sessions_.set_sessions({{1, WTSActive, L"carol"}, {5, WTSActive, L"bob"}});
    add_session_info(state_.sessions(), 5);  // bob logs on to 5
    sessions_.set_sessions({{1, WTSActive, L"carol"}});
    add_session_info(state_.sessions(), 5);  // and off again
    const session_table_map after_logoff = state_.sessions();
    ASSERT_EQ(after_logoff, (session_table_map{{L"bob", 5}}));

    const std::vector<session> alice_on_5 = {{1, WTSActive, L"carol"}, {5, WTSActive, L"alice"}};
    const std::vector<session> ended = {{1, WTSActive, L"carol"}};
    const std::vector<session> nobody_on_5 = {{1, WTSActive, L"carol"}, {5, WTSListen, L""}};
    const std::vector<session> bob_again = {{1, WTSActive, L"carol"}, {5, WTSDisconnected, L"BOB"}};
    const std::vector<session> guests = {{2, WTSDisconnected, L"Guest"}, {5, WTSActive, L"alice"}};

    constexpr uint32_t kUntouched = 0x1234;
    const std::string stale_bob = "find_session_id(): session 5 is no longer a session of \"bob\".";
    const std::string stale_guest =
        "find_session_id(): session 5 is no longer a session of \"Guest\".";
    const std::string not_in_table =
        "find_session_id(): can't find user name \"bob\" in the table.";
    const std::string domain = "find_session_id(): domain \"bob\" session ID was detected.";
    const std::string no_name = "get_uname(): failed to WTSQuerySessionInformation().";
    const std::string guest_detected = "find_session_id(): \"Guest\" session was detected.";
    const std::string guest_found = "find_session_id(): \"Guest\" session ID was found.";
    const struct {
        const char* what;
        const wchar_t* user;
        const std::vector<session>* script;
        session_policy policy;  // guest, domain, self
        bool ok;
        uint32_t id;
        std::vector<std::string> logged;
    } cases[] = {
        {"alice on 5",
         L"bob",
         &alice_on_5,
         {1, 0, 0},
         false,
         kUntouched,
         {stale_bob, not_in_table}},
        {"alice on 5, domain users served in the console session",
         L"bob",
         &alice_on_5,
         {0, 1, 0},
         true,
         1,
         {stale_bob, domain}},
        {"alice on 5, the self session", L"bob", &alice_on_5, {0, 0, 1}, true, kSelfSession, {}},
        {"session 5 gone",
         L"bob",
         &ended,
         {0, 0, 0},
         false,
         kUntouched,
         {no_name, stale_bob, not_in_table}},
        {"nobody on 5",
         L"bob",
         &nobody_on_5,
         {0, 0, 0},
         false,
         kUntouched,
         {stale_bob, not_in_table}},
        {"bob on 5 again, spelt otherwise", L"bob", &bob_again, {0, 0, 0}, true, 5, {}},
        {"Guest's old session",
         L"Guest",
         &guests,
         {0, 0, 0},
         true,
         2,
         {stale_guest, guest_detected, guest_found}},
    };
    // Worked from the cases with table bob 5 and Guest 5: when session 5 now has another user, no
    // user, or is gone, a stale entry is logged and the name goes on as one missing from the
    // table. Self allowed gives kSelfSession before that check, with no entry at all. The user
    // check ignores case, so BOB on session 5 still counts as bob, unlike the table lookup.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        // The same table for every case, as the stale entries are left in place by each call.
        state_.sessions() = {{L"bob", 5}, {L"Guest", 5}};
        sessions_.set_sessions(*c.script);
        uint32_t id = kUntouched;
        ASSERT_EQ(find_session_id(c.user, &id, c.policy), c.ok);
        EXPECT_EQ(id, c.id);
        const std::string log = read_log();
        // Each message is searched for from where the one before was found, so the entries must
        // appear in the listed order, e.g. get_uname's failure before the stale entry.
        size_t at = 0;
        for (const std::string& message : c.logged) {
            at = log.find("message: " + message, at);
            EXPECT_NE(at, std::string::npos) << message << "\n" << log;
        }
        EXPECT_EQ(count_entries(log), c.logged.size()) << log;
        EXPECT_TRUE(lock_is_free());
    }
    // The entry itself stays, as after any logoff.
    EXPECT_EQ(state_.sessions(), (session_table_map{{L"bob", 5}, {L"Guest", 5}}));
}

// With the mutex held on another thread each call gives up when its wait times out, writes one
// WAIT_TIMEOUT entry naming its user and leaves the table unchanged; find_session_id returns
// false.
TEST_F(SessionTable, LockHeldElsewhereGivesUpAfterOneWarning) {
    state_.sessions() = {{L"alice", 1}};
    sessions_.set_sessions({{5, WTSActive, L"bob"}});
    bool found = true;
    {
        // The holder lets the mutex go only when destroyed at the end of this block, after both
        // threads have returned.
        const lock_holder holder(false);
        // Both waits run at once so the test costs one time-out, not two.
        run_threads(2, [&](int t) {
            if (t == 0) {
                uint32_t id = 0;
                found = find_session_id(L"alice", &id, {0, 0, 0});
            } else {
                add_session_info(state_.sessions(), 5);
            }
        });
    }
    EXPECT_FALSE(found);
    EXPECT_EQ(state_.sessions(), (session_table_map{{L"alice", 1}}));
    const std::string log = read_log();
    EXPECT_EQ(
        count_log_messages(
            log, "find_session_id(): failed to WaitForSingleObject():WAIT_TIMEOUT for \"alice\"."),
        1u);
    EXPECT_EQ(
        count_log_messages(
            log, "add_session_info(): failed to WaitForSingleObject():WAIT_TIMEOUT for \"bob\"."),
        1u);
    EXPECT_EQ(count_entries(log), 2u);
}

// An abandoned mutex is owned by the next waiter; each call gives it back without reading or
// changing the table and without a log entry, and find_session_id returns false. lock_is_free
// afterwards shows that release cleared the abandonment, so the next lookup works as usual.
TEST_F(SessionTable, AbandonedLockIsHandedBackUnused) {
    state_.sessions() = {{L"alice", 1}};
    sessions_.set_sessions({{1, WTSActive, L"alice"}, {5, WTSActive, L"bob"}});
    uint32_t id = 0;
    {
        const lock_holder holder(true);
        EXPECT_FALSE(find_session_id(L"alice", &id, {0, 0, 0}));
    }
    EXPECT_TRUE(lock_is_free());
    {
        const lock_holder holder(true);
        add_session_info(state_.sessions(), 5);
    }
    EXPECT_TRUE(lock_is_free());
    EXPECT_EQ(state_.sessions(), (session_table_map{{L"alice", 1}}));
    EXPECT_EQ(read_log(), "");

    // And the next caller gets the lock as usual.
    EXPECT_TRUE(find_session_id(L"alice", &id, {0, 0, 0}));
    EXPECT_EQ(id, 1u);
}

TEST_F(SessionTable, FailedLockWaitIsAWarning) {
    sessions_.set_sessions({{5, WTSActive, L"bob"}});
    // With the mutex closed both waits fail at once; each call logs WAIT_FAILED and the table
    // stays empty, even with every fall-back allowed.
    ASSERT_TRUE(state_.release());  // as after the stop: the mutex is closed
    uint32_t id = 0;
    EXPECT_FALSE(find_session_id(L"alice", &id, {1, 1, 1}));
    add_session_info(state_.sessions(), 5);
    EXPECT_TRUE(state_.sessions().empty());
    const std::string log = read_log();
    EXPECT_EQ(
        count_log_messages(
            log, "find_session_id(): failed to WaitForSingleObject():WAIT_FAILED for \"alice\"."),
        1u);
    EXPECT_EQ(
        count_log_messages(
            log, "add_session_info(): failed to WaitForSingleObject():WAIT_FAILED for \"bob\"."),
        1u);
}

// An active console session wins wherever it is listed; otherwise the first active session in list
// order is taken, passing over idle, connected and listening ones; with none, kSelfSession. A
// console id that no listed session has falls through to the list.
TEST_F(SessionTable, FirstActiveSessionPrefersTheConsole) {
    const struct {
        const char* what;
        std::vector<session> script;
        uint32_t console;
        uint32_t expected;
    } cases[] = {
        {"console active, listed last", {{2, WTSActive, L"a"}, {1, WTSActive, L"b"}}, 1, 1},
        {"console disconnected",
         {{1, WTSDisconnected, L"b"}, {3, WTSIdle, L""}, {4, WTSActive, L"c"}},
         1,
         4},
        {"console not listed", {{2, WTSConnected, L""}, {3, WTSActive, L"c"}}, 0xFFFFFFFFu, 3},
        {"nothing active", {{1, WTSDisconnected, L"b"}, {65536, WTSListen, L""}}, 1, kSelfSession},
        {"no sessions", {}, 1, kSelfSession},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sessions_.set_sessions(c.script);
        sessions_.set_console(c.console);
        EXPECT_EQ(find_first_active_session_id(), c.expected);
    }
    EXPECT_EQ(read_log(), "");

    // A failed enumeration also yields kSelfSession, with its error left as last error and one log
    // entry.
    sessions_.fail_enumeration(RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(find_first_active_session_id(), kSelfSession);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_EQ(count_log_messages(read_log(),
                                 "find_first_active_session_id(): failed to enumerate_sid()."),
              1u);
}

// The name must match exactly, case included, and state does not matter: session 5, disconnected,
// is taken before the active session 6, and session 4, whose name query fails, is passed over.
TEST_F(SessionTable, GuestSessionIsTheFirstExactMatch) {
    uint32_t id = 42;
    sessions_.set_sessions({{1, WTSActive, L"guest"},
                            {2, WTSActive, L"GUEST"},
                            {3, WTSActive, L"Guest2"},
                            {4, WTSActive, L"Guest", ERROR_ACCESS_DENIED},
                            {5, WTSDisconnected, L"Guest"},
                            {6, WTSActive, L"Guest"}});
    ASSERT_TRUE(find_guest_session_id(&id));
    EXPECT_EQ(id, 5u);

    id = 42;
    sessions_.set_sessions({{1, WTSActive, L"guest"}, {2, WTSActive, L"Guest "}});
    // With no exact match, and again when enumeration fails, the call returns false and leaves id
    // as it was.
    EXPECT_FALSE(find_guest_session_id(&id));
    EXPECT_EQ(id, 42u);

    clear_log();
    sessions_.fail_enumeration(RPC_S_SERVER_UNAVAILABLE);
    EXPECT_FALSE(find_guest_session_id(&id));
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(count_log_messages(read_log(), "find_guest_session_id(): failed to enumerate_sid()."),
              1u);
}

// Seven threads look alice up 40 times each while thread 0 adds sessions 1 and 2 in turn; every
// lookup must get 1 and the table must end with both users.
TEST_F(SessionTable, LookupsAndUpdatesFromManyThreads) {
    state_.sessions() = {{L"alice", 1}};
    sessions_.set_sessions({{1, WTSActive, L"alice"}, {2, WTSActive, L"bob"}});
    // Starting at -1, any thread that never stored its count shows up as a mismatch.
    std::vector<int> failures(8, -1);
    run_threads(8, [&](int t) {
        int failed = 0;
        for (int i = 0; i < 40; ++i) {
            if (t == 0) {
                add_session_info(state_.sessions(), 1 + i % 2);
                continue;
            }
            uint32_t id = 0;
            if (!find_session_id(L"alice", &id, {0, 0, 0}) || id != 1) ++failed;
        }
        failures[static_cast<size_t>(t)] = failed;
    });
    // Thread 0 only updates, so its slot counts no lookups.
    failures[0] = 0;
    EXPECT_EQ(failures, std::vector<int>(8, 0));
    EXPECT_EQ(state_.sessions(), (session_table_map{{L"alice", 1}, {L"bob", 2}}));
}
