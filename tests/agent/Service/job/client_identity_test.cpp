// Whom a client may name and where its job may run: the rule over the client
// identity, and the identity as it is read from real tokens.
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include <cstring>
#include <string>

#include "agent/Service/job/client_identity.h"
#include "agent/Service/job/client_tokens.h"
#include "common/owned.h"
#include "support/support.h"
#include "agent/tools/sessions.h"

namespace {

using test_support::read_log;

constexpr uint32_t kAliceSession = 1;

const wchar_t kLocalAlice[] = L"S-1-5-21-1-2-3-1001";

struct sid_bytes {
    BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
};

sid_bytes sid_of(const wchar_t* text) {
    sid_bytes sid;
    PSID converted = nullptr;
    if (ConvertStringSidToSidW(text, &converted)) {
        const owned::unique_local held(converted);
        CopySid(sizeof sid.bytes, sid.bytes, converted);
    }
    return sid;
}

client_identity identity(const wchar_t* sid, const wchar_t* account, bool system = false,
                         bool admin = false) {
    client_identity client;
    std::memset(&client, 0, sizeof client);
    client.readable = true;
    client.is_system = system;
    client.is_admin = admin;
    std::memcpy(client.sid, sid_of(sid).bytes, sizeof client.sid);
    wcsncpy(client.account, account, kAccountNameUnits - 1);
    return client;
}

client_identity unreadable() {
    client_identity client;
    std::memset(&client, 0, sizeof client);
    return client;
}

TEST(ClientIdentity, WhomAClientMayNameAndWhereItsJobMayRun) {
    const sid_bytes alice_session = sid_of(kLocalAlice);
    struct rule_case {
        const char* name;
        client_identity client;
        const wchar_t* user;
        bool may_name;
        bool in_alice_session;    // the session of local alice
        bool in_unknown_session;  // a session whose user could not be read
        bool self_refused;        // self session, "Allow self session" 0
        bool self_allowed;        // self session, "Allow self session" 1
    };
    const rule_case cases[] = {
        {"LocalSystem", identity(L"S-1-5-18", L"SYSTEM", true), L"bob", true, true, true, true,
         true},
        {"an administrator", identity(L"S-1-5-21-1-2-3-500", L"Administrator", false, true), L"bob",
         true, true, true, true, true},
        {"the named user itself", identity(kLocalAlice, L"alice"), L"alice", true, true, false,
         false, true},
        {"the named user itself, other case", identity(kLocalAlice, L"alice"), L"ALICE", true, true,
         false, false, true},
        {"non-Latin name, other case", identity(kLocalAlice, L"J\u00f6rg"), L"J\u00d6RG", true,
         true, false, false, true},
        {"a longer name", identity(kLocalAlice, L"alice"), L"alice ", false, true, false, false,
         true},
        {"a prefix", identity(kLocalAlice, L"alice"), L"ali", false, true, false, false, true},
        {"another user", identity(L"S-1-5-21-1-2-3-1002", L"bob"), L"alice", false, false, false,
         false, true},
        {"a domain user with the same plain name", identity(L"S-1-5-21-7-8-9-1105", L"alice"),
         L"alice", true, false, false, false, true},
        {"an account without a name", identity(kLocalAlice, L""), L"alice", false, true, false,
         false, true},
        {"an identity that could not be read", unreadable(), L"alice", false, false, false, false,
         false},
    };
    for (const rule_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.may_name, may_name_user(c.client, c.user));
        EXPECT_EQ(c.in_alice_session,
                  may_run_in_session(c.client, kAliceSession, alice_session.bytes, false));
        EXPECT_EQ(c.in_unknown_session,
                  may_run_in_session(c.client, kAliceSession, nullptr, false));
        EXPECT_EQ(c.self_refused, may_run_in_session(c.client, kSelfSession, nullptr, false));
        EXPECT_EQ(c.self_allowed, may_run_in_session(c.client, kSelfSession, nullptr, true));
    }
    EXPECT_FALSE(may_name_user(identity(L"S-1-5-18", L"SYSTEM", true), nullptr));
}

// Progress and the converter get the job ini path unquoted; in the self
// session they run as LocalSystem, where an ordinary client's blank would add
// arguments to them.
TEST(ClientIdentity, WhereAJobIniPathWithABlankMayGo) {
    const wchar_t kBlank[] = L"C:\\Users\\alice\\My Jobs\\7.ini";
    const wchar_t kPlain[] = L"C:\\Users\\alice\\Jobs\\7.ini";
    const struct {
        const char* name;
        client_identity client;
        bool blank_in_self;
    } cases[] = {
        {"LocalSystem", identity(L"S-1-5-18", L"SYSTEM", true), true},
        {"an administrator", identity(L"S-1-5-21-1-2-3-500", L"Administrator", false, true), true},
        {"an ordinary client", identity(kLocalAlice, L"alice"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.blank_in_self, may_pass_job_ini(c.client, kSelfSession, kBlank));
        EXPECT_TRUE(may_pass_job_ini(c.client, kSelfSession, kPlain));
        EXPECT_TRUE(may_pass_job_ini(c.client, kAliceSession, kBlank));
        EXPECT_TRUE(may_pass_job_ini(c.client, kAliceSession, kPlain));
    }
}

// No LocalSystem token can be had under Wine, so the LocalSystem half of the
// rule is shown on the rule itself: a token stands for LocalSystem only when
// the client's process runs as LocalSystem too, and any other token only at a
// level that its holder could act with.
TEST(ClientIdentity, WhatAClientTokenStandsFor) {
    constexpr auto refused = client_standing::refused;
    constexpr auto ordinary = client_standing::ordinary;
    constexpr auto system = client_standing::local_system;
    const SECURITY_IMPERSONATION_LEVEL levels[] = {SecurityAnonymous, SecurityIdentification,
                                                   SecurityImpersonation, SecurityDelegation};
    const struct {
        const char* name;
        bool token_is_system;
        bool process_is_system;
        client_standing by_level[4];  // anonymous, identification, impersonation, delegation
    } cases[] = {
        {"the port-side component", true, true, {system, system, system, system}},
        {"a LocalSystem token on another process's thread",
         true,
         false,
         {refused, refused, ordinary, ordinary}},
        {"a user's token from a LocalSystem process",
         false,
         true,
         {refused, refused, ordinary, ordinary}},
        {"an ordinary client", false, false, {refused, refused, ordinary, ordinary}},
    };
    for (const auto& c : cases) {
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(testing::Message() << c.name << ", level " << levels[i]);
            EXPECT_EQ(c.by_level[i],
                      judge_client_token(c.token_is_system, c.process_is_system, levels[i]));
        }
    }
}

bool same_sid(const BYTE* sid, const std::wstring& text) {
    return EqualSid(const_cast<BYTE*>(sid), sid_of(text.c_str()).bytes) != FALSE;
}

std::wstring own_sid() {
    const owned::unique_handle token = service_tests::own_token();
    union {
        TOKEN_USER user;
        BYTE bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } info;
    DWORD size = 0;
    wchar_t* text = nullptr;
    if (!GetTokenInformation(token.get(), TokenUser, &info, sizeof info, &size) ||
        !ConvertSidToStringSidW(info.user.User.Sid, &text)) {
        return L"";
    }
    const owned::unique_local held(text);
    return text;
}

// This process's token duplicated as an impersonation token at `level`, with
// the access the pipe reader opens a client's token with.
owned::unique_handle token_at(SECURITY_IMPERSONATION_LEVEL level) {
    const owned::unique_handle own = service_tests::own_token(TOKEN_DUPLICATE);
    owned::unique_handle token;
    if (own) {
        DuplicateTokenEx(own.get(), service_tests::kPipeTokenAccess, nullptr, level,
                         TokenImpersonation, token.put());
    }
    return token;
}

// Any process may put someone else's identification-level token on its
// thread before it writes: such a token is nobody's identity, whatever the
// client's process runs as.
TEST(ClientIdentity, ATokenCountsOnlyAtALevelItsHolderCouldActWith) {
    const std::wstring me = service_tests::own_account();
    const std::wstring sid = own_sid();
    ASSERT_FALSE(sid.empty());
    for (const SECURITY_IMPERSONATION_LEVEL level :
         {SecurityAnonymous, SecurityIdentification, SecurityImpersonation, SecurityDelegation}) {
        const owned::unique_handle token = token_at(level);
        ASSERT_TRUE(token) << level;
        SECURITY_IMPERSONATION_LEVEL kept = SecurityAnonymous;
        DWORD size = 0;
        ASSERT_TRUE(
            GetTokenInformation(token.get(), TokenImpersonationLevel, &kept, sizeof kept, &size));
        ASSERT_EQ(level, kept);
        const bool accepted = level >= SecurityImpersonation;
        for (const bool process_is_system : {false, true}) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", client process "
                                            << (process_is_system ? "LocalSystem" : "ordinary"));
            test_support::clear_log();
            client_identity client;
            EXPECT_EQ(accepted, read_client_identity(token.get(), process_is_system, &client));
            EXPECT_EQ(accepted, client.readable);
            EXPECT_FALSE(client.is_system);
            EXPECT_EQ(accepted, may_name_user(client, me.c_str()));
            if (accepted) {
                EXPECT_TRUE(client.is_admin);
                EXPECT_EQ(me, client.account);
                EXPECT_TRUE(same_sid(client.sid, sid));
                ASSERT_NE(nullptr, refusal_key(client));
                EXPECT_EQ(sid, refusal_key(client));
            } else {
                EXPECT_EQ(static_cast<DWORD>(ERROR_BAD_IMPERSONATION_LEVEL), GetLastError());
                EXPECT_EQ(nullptr, refusal_key(client));
            }
            // The refusal's entry is the job's; reading the token writes none.
            EXPECT_EQ("", read_log());
        }
    }
}

// The token and process a job's sender presents through a real pipe, taken as
// the pipe reader takes them: a producer that opens the pipe at the default
// level, from a process that is not LocalSystem, is an ordinary identity.
TEST(ClientIdentity, AProducerThroughARealPipe) {
    const std::wstring name =
        L"\\\\.\\pipe\\identity-test-" + std::to_wstring(GetCurrentProcessId());
    for (const DWORD quality :
         {0ul, static_cast<DWORD>(SECURITY_SQOS_PRESENT | SECURITY_IMPERSONATION)}) {
        SCOPED_TRACE(testing::Message() << "flags " << quality);
        const owned::unique_file server(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                                         1, 4096, 4096, 0, nullptr));
        ASSERT_TRUE(server) << GetLastError();
        const owned::unique_file client(CreateFileW(name.c_str(), FILE_WRITE_DATA, 0, nullptr,
                                                    OPEN_EXISTING, quality, nullptr));
        ASSERT_TRUE(client) << GetLastError();
        ASSERT_TRUE(ConnectNamedPipe(server.get(), nullptr) ||
                    GetLastError() == ERROR_PIPE_CONNECTED);
        DWORD bytes = 0;
        ASSERT_TRUE(WriteFile(client.get(), L"x", sizeof(wchar_t), &bytes, nullptr));
        wchar_t unit = 0;
        ASSERT_TRUE(ReadFile(server.get(), &unit, sizeof unit, &bytes, nullptr));

        ULONG pid = 0;
        ASSERT_TRUE(GetNamedPipeClientProcessId(server.get(), &pid));
        EXPECT_EQ(GetCurrentProcessId(), pid);
        owned::unique_handle token;
        ASSERT_TRUE(ImpersonateNamedPipeClient(server.get()));
        const bool opened = OpenThreadToken(GetCurrentThread(), service_tests::kPipeTokenAccess,
                                            TRUE, token.put()) != FALSE;
        ASSERT_TRUE(RevertToSelf());
        ASSERT_TRUE(opened) << GetLastError();

        client_identity identity;
        ASSERT_TRUE(read_client_identity(token.get(), false, &identity)) << read_log();
        EXPECT_FALSE(identity.is_system);
        EXPECT_EQ(service_tests::own_account(), identity.account);
        EXPECT_TRUE(same_sid(identity.sid, own_sid()));
    }
}

TEST(ClientIdentity, ReadFromRealTokens) {
    test_support::clear_log();
    const std::wstring me = service_tests::own_account();
    ASSERT_FALSE(me.empty());

    client_identity client;
    const owned::unique_handle own = service_tests::own_token();
    ASSERT_TRUE(read_client_identity(own.get(), false, &client)) << read_log();
    EXPECT_TRUE(client.readable);
    EXPECT_FALSE(client.is_system);
    EXPECT_TRUE(client.is_admin);  // every process is an administrator under Wine
    EXPECT_EQ(me, client.account);
    EXPECT_TRUE(same_sid(client.sid, own_sid()));

    // Administrators disabled, as UAC filters an administrator's token.
    const owned::unique_handle filtered = service_tests::filtered_token();
    ASSERT_TRUE(filtered);
    ASSERT_TRUE(read_client_identity(filtered.get(), false, &client)) << read_log();
    EXPECT_FALSE(client.is_admin);
    EXPECT_FALSE(client.is_system);
    EXPECT_EQ(me, client.account);
    EXPECT_TRUE(same_sid(client.sid, own_sid()));
    EXPECT_EQ("", read_log());

    EXPECT_FALSE(read_client_identity(nullptr, false, &client));
    EXPECT_FALSE(client.readable);
    EXPECT_EQ("", read_log());

    // A token that may not be duplicated cannot be checked for its groups.
    const owned::unique_handle query_only = service_tests::own_token(TOKEN_QUERY);
    ASSERT_TRUE(query_only);
    EXPECT_FALSE(read_client_identity(query_only.get(), false, &client));
    EXPECT_FALSE(client.readable);
    EXPECT_FALSE(may_name_user(client, me.c_str()));
    EXPECT_TRUE(test_support::has_error(
        read_log(), "read_client_identity(): failed to DuplicateTokenEx().", ERROR_ACCESS_DENIED))
        << read_log();
}

}  // namespace
