/*
 * Tests how settings_group chooses the registry key for a group of named values. read() takes the
 * whole group from HKEY_USERS\<SID>\Software\<name> when every value exists there, and otherwise
 * from HKLM\Software\<name>; it does not mix values from the two. The fixture seeds one scratch
 * key in each hive and scripts a session table with an active user session and a disconnected one
 * that has no user. Each test checks what read() reports: key_path(), the values, hive(),
 * GetLastError() and the log messages in their order. configure_reg_key is also called directly to
 * measure the room a per-user path needs, and machine-wide groups are checked with larger rooms
 * and with cutting.
 */
#include "agent/regtools/settings_key.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_sessions.h"
#include "fakes/scratch_key.h"
#include "support/support.h"
#include "agent/tools/sessions.h"

using namespace test_support;

namespace {

// Group name; kMachinePath is "Software\\" followed by this name, the machine-wide key the group
// falls back to.
const wchar_t kName[] = L"RegtoolsSettingsTest";
const wchar_t kMachinePath[] = L"Software\\RegtoolsSettingsTest";
// Scripted below as the active session of user alice, so a token and SID can be had for it.
constexpr uint32_t kAliceSession = 1;
// Scripted as a disconnected session with no user name, so the token query for it fails, as the
// log chain in NobodyLoggedOnFallsBackToTheMachine shows.
constexpr uint32_t kEmptySession = 2;

class SettingsKey : public ::testing::Test {
protected:
    // Clears the log so each test counts only its own messages. The SID must be known because
    // user_'s key path is built from it. key_path_ is filled with '#' so a test can see whether
    // configure_reg_key wrote to it.
    void SetUp() override {
        clear_log();
        ASSERT_FALSE(sid_.empty());
        wmemset(key_path_, L'#', kKeyPathChars);
    }

    // A group of a string and a number, built as callers build it: per user first.
    static settings_group make_group(const wchar_t* name, uint32_t session_id) {
        // Value 0 is the string and value 1 the number, the indices the tests pass to string() and
        // dword().
        return settings_group(name, settings_home::user, session_id,
                              {{L"Client Application", REG_SZ}, {L"Transfer Mode", REG_DWORD}});
    }

    fake_sessions::scripted_sessions sessions_{
        {{kAliceSession, WTSActive, L"alice"}, {kEmptySession, WTSDisconnected, L""}}};
    // Declared before user_, whose key path is built from it, because members are initialized in
    // declaration order.
    const std::wstring sid_ = process_user_sid();
    scratch_key machine_{HKEY_LOCAL_MACHINE, kMachinePath};
    // The per-user copy of the same key, under the process user's SID in HKEY_USERS.
    scratch_key user_{HKEY_USERS, sid_ + L"\\" + kMachinePath};
    // Output buffer for direct configure_reg_key calls.
    wchar_t key_path_[kKeyPathChars];
};

}  // namespace

TEST_F(SettingsKey, UserCopyServesTheWholeGroup) {
    ASSERT_TRUE(user_.set_string(L"Client Application", L"user.exe"));
    ASSERT_TRUE(user_.set_dword(L"Transfer Mode", 1));
    ASSERT_TRUE(machine_.set_string(L"Client Application", L"machine.exe"));
    ASSERT_TRUE(machine_.set_dword(L"Transfer Mode", 2));
    // Both hives hold a complete group with different values, so the values read show which hive
    // won.
    settings_group group = make_group(kName, kAliceSession);

    ASSERT_TRUE(group.read());
    EXPECT_EQ(std::wstring(group.key_path()), sid_ + L"\\Software\\" + kName);
    EXPECT_STREQ(group.string(0), L"user.exe");
    EXPECT_EQ(group.dword(1), 1u);
    EXPECT_EQ(group.hive(), kHiveUsers);

    // The per-user path is resolved inside configure_reg_key by two get_sid calls: a size query
    // with NULL first, then the lookup itself.
    const std::string log = read_log();
    const size_t outer =
        log.find("module read_reg_settings() exec configure_reg_key() in ..\\src\\regtools at ");
    const size_t size_query =
        log.find("module configure_reg_key() exec get_sid(NULL) in ..\\src\\regtools at ");
    const size_t lookup =
        log.find("module configure_reg_key() exec get_sid() in ..\\src\\regtools at ");
    // find gives npos for a missing message, and npos is larger than any position. So these two
    // ordering checks plus the npos check below fail if any of the three messages is absent or out
    // of order.
    EXPECT_LT(outer, size_query);
    EXPECT_LT(size_query, lookup);
    EXPECT_NE(lookup, std::string::npos);
}

TEST_F(SettingsKey, OneValueMissingPerUserTakesTheGroupFromTheMachine) {
    ASSERT_TRUE(user_.set_string(L"Client Application", L"user.exe"));
    ASSERT_TRUE(machine_.set_string(L"Client Application", L"machine.exe"));
    ASSERT_TRUE(machine_.set_dword(L"Transfer Mode", 2));
    // The user key lacks Transfer Mode, so the group counts as missing there.
    settings_group group = make_group(kName, kAliceSession);

    ASSERT_TRUE(group.read());
    // Even the string that exists per user is taken from the machine: the whole group comes from
    // one hive.
    EXPECT_STREQ(group.key_path(), kMachinePath);
    EXPECT_STREQ(group.string(0), L"machine.exe");
    EXPECT_EQ(group.dword(1), 2u);
    EXPECT_EQ(group.hive(), kHiveLocalMachine);
}

TEST_F(SettingsKey, NobodyLoggedOnFallsBackToTheMachine) {
    ASSERT_TRUE(machine_.set_string(L"Client Application", L"machine.exe"));
    ASSERT_TRUE(machine_.set_dword(L"Transfer Mode", 2));
    settings_group group = make_group(kName, kEmptySession);

    ASSERT_TRUE(group.read());
    EXPECT_STREQ(group.string(0), L"machine.exe");
    EXPECT_EQ(group.hive(), kHiveLocalMachine);

    const std::string log = read_log();
    // The failure passes up from get_sid through configure_reg_key to read_reg_settings, which
    // then logs that it uses HKLM.
    const char* const chain[] = {
        "message: get_sid(): failed to WTSQueryUserToken().\r\nerrcode: 1008\r\n",
        "message: configure_reg_key(): failed to get_sid().\r\nerrcode: 1008\r\n",
        "message: read_reg_settings(): failed to configure_reg_key(). Use HKLM hive as "
        "default.\r\n\r\n",
    };
    // Each search starts at the previous hit, so the entries must appear in this order. A second
    // search past each hit shows the entry is not logged again after it.
    size_t at = 0;
    for (const char* entry : chain) {
        const size_t found = log.find(entry, at);
        ASSERT_NE(found, std::string::npos) << entry << "\n" << log;
        EXPECT_EQ(log.find(entry, found + 1), std::string::npos) << entry;
        at = found;
    }
}

TEST_F(SettingsKey, SelfSessionReadsTheServiceAccountsHive) {
    ASSERT_TRUE(user_.set_string(L"Client Application", L"own.exe"));
    ASSERT_TRUE(user_.set_dword(L"Transfer Mode", 0));
    // kSelfSession reads the hive of the account the process runs as, here the same SID as user_,
    // without asking the session table for a token.
    settings_group group = make_group(kName, kSelfSession);

    ASSERT_TRUE(group.read());
    EXPECT_EQ(std::wstring(group.key_path()), sid_ + L"\\Software\\" + kName);
    EXPECT_STREQ(group.string(0), L"own.exe");
    EXPECT_EQ(group.hive(), kHiveUsers);
    EXPECT_EQ(sessions_.calls().query_user_token, 0u);
}

TEST_F(SettingsKey, GroupFoundNowhereFailsWithNoStringsLeft) {
    ASSERT_TRUE(user_.set_string(L"Client Application", L"user.exe"));
    ASSERT_TRUE(machine_.set_string(L"Client Application", L"machine.exe"));
    // Neither hive holds Transfer Mode, so no complete group exists anywhere.
    settings_group group = make_group(kName, kAliceSession);

    EXPECT_FALSE(group.read());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // After a failed read, string() yields null rather than a partial value.
    EXPECT_EQ(group.string(0), nullptr);
    EXPECT_EQ(count_log_messages(read_log(),
                                 "read_reg_settings(): failed to get settings via registry keys."),
              1u);
}

TEST_F(SettingsKey, PerUserPathMustLeaveTwentyCharactersSpare) {
    // The SID plus its separating backslash.
    const size_t sid_length = sid_.size() + 1;
    // Largest name configure_reg_key accepts per user: the SID, its backslash and the name must
    // leave 20 units of the buffer free. The built path, SID + "\\Software\\" + name, is then
    // kKeyPathChars - 11 units long. For example, with a 45-character SID the name may have
    // kKeyPathChars - 66 units.
    const size_t longest = kKeyPathChars - 20 - sid_length;
    const struct {
        size_t name_length;
        bool fits;
    } cases[] = {{longest, true}, {longest + 1, false}, {1000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name_length);
        clear_log();
        wmemset(key_path_, L'#', kKeyPathChars);
        const std::wstring name(c.name_length, L'n');
        ASSERT_EQ(configure_reg_key(key_path_, name.c_str(), kAliceSession), c.fits);
        if (c.fits) {
            EXPECT_EQ(std::wstring(key_path_), sid_ + L"\\Software\\" + name);
            // The path ends well short of the last unit, yet that unit, '#' before the call, now
            // holds a terminator.
            EXPECT_EQ(key_path_[kKeyPathChars - 1], L'\0');
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            EXPECT_EQ(key_path_[0], L'#') << "buffer must stay untouched";
            EXPECT_EQ(count_log_messages(read_log(),
                                         "configure_reg_key(): input buffer size is to small."),
                      1u);
        }
    }
}

TEST_F(SettingsKey, OverlongNameFallsBackToTheMachinePathOnlyWhereItFits) {
    // 1000 characters still fit machine-wide; 1100 do not and are refused, not cut.
    const struct {
        size_t length;
        bool fits;
    } cases[] = {{1000, true}, {1100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        clear_log();
        const std::wstring name(c.length, L'n');
        // Both names are too long per user, so configure_reg_key fails and the group falls back to
        // HKLM. There, the 1000-unit name builds a key that does not exist, and the 1100-unit one
        // is refused.
        settings_group group = make_group(name.c_str(), kAliceSession);

        EXPECT_FALSE(group.read());
        if (c.fits) {
            EXPECT_EQ(std::wstring(group.key_path()), L"Software\\" + name);
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            EXPECT_STREQ(group.key_path(), L"");
        }
        EXPECT_EQ(group.hive(), kHiveLocalMachine);
        const std::string log = read_log();
        // In either case there is exactly one "too small" message, next to one fallback message
        // and one final failure message.
        EXPECT_EQ(count_log_messages(log, "configure_reg_key(): input buffer size is to small."),
                  1u);
        EXPECT_EQ(
            count_log_messages(
                log,
                "read_reg_settings(): failed to configure_reg_key(). Use HKLM hive as default."),
            1u);
        EXPECT_EQ(count_log_messages(
                      log, "read_reg_settings(): failed to get settings via registry keys."),
                  1u);
    }
}

// The dispatch's own reads cut where the path does not fit; the rest refuse.
TEST_F(SettingsKey, MachineGroupCutsOnlyWhenAskedTo) {
    const std::wstring name(1100, L'n');
    // Only overlong_key::cut truncates the machine path, keeping its first kKeyPathChars - 1 units
    // and then failing on the missing key; refuse leaves the path empty.
    for (const overlong_key rule : {overlong_key::cut, overlong_key::refuse}) {
        settings_group group(name.c_str(), settings_home::machine, kSelfSession,
                             {{L"Transfer Mode", REG_DWORD}}, rule);
        EXPECT_FALSE(group.read());
        if (rule == overlong_key::cut) {
            EXPECT_EQ(std::wstring(group.key_path()),
                      (L"Software\\" + name).substr(0, kKeyPathChars - 1));
        } else {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
            EXPECT_STREQ(group.key_path(), L"");
        }
    }
}

// A group given the long room reads a key path that the standard room
// refuses; a room asked beyond the buffer is the buffer's.
TEST_F(SettingsKey, LongRoomHoldsLongerKeyPaths) {
    const std::wstring first = L"RegtoolsLongRoomTest";
    const scratch_key root(HKEY_LOCAL_MACHINE, L"Software\\" + first);
    std::wstring name = first;
    while (name.size() < 1200) name += L"\\" + std::wstring(200, L'r');
    scratch_key deep(HKEY_LOCAL_MACHINE, L"Software\\" + name);
    ASSERT_TRUE(deep.set_dword(L"Transfer Mode", 5));

    // With the default room this path is refused, not cut.
    settings_group standard(name.c_str(), settings_home::machine, kSelfSession,
                            {{L"Transfer Mode", REG_DWORD}});
    EXPECT_FALSE(standard.read());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    settings_group long_room(name.c_str(), settings_home::machine, kSelfSession,
                             {{L"Transfer Mode", REG_DWORD}}, overlong_key::refuse,
                             kLongKeyPathChars);
    ASSERT_TRUE(long_room.read());
    EXPECT_EQ(long_room.dword(0), 5u);
    EXPECT_EQ(std::wstring(long_room.key_path()), L"Software\\" + name);

    const std::wstring longer = name + std::wstring(1000, L'r');
    // A room of 1 << 20 is asked for, but the path is still cut at kLongKeyPathChars - 1 units,
    // the size of the long buffer.
    settings_group beyond(longer.c_str(), settings_home::machine, kSelfSession,
                          {{L"Transfer Mode", REG_DWORD}}, overlong_key::cut, 1u << 20);
    EXPECT_FALSE(beyond.read());
    EXPECT_EQ(std::wstring(beyond.key_path()),
              (L"Software\\" + longer).substr(0, kLongKeyPathChars - 1));
}

TEST_F(SettingsKey, NullNameIsRefused) {
    // A null name fails before any session is queried.
    settings_group group = make_group(nullptr, kAliceSession);
    SetLastError(0);
    EXPECT_FALSE(group.read());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(count_log_messages(read_log(), "read_reg_settings(): invalid input parameter."), 1u);
    EXPECT_EQ(sessions_.calls().query_user_token, 0u);
}
