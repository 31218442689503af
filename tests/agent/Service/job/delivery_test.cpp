// Client delivery with the real winrelay.exe, real windows and real processes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/Service/job/client_delivery.h"
#include "agent/Service/state/service_state.h"
#include "agent/Service/state_scope.h"
#include "common/owned.h"
#include "fakes/scratch_key.h"
#include "support/support.h"
#include "winrelay/relay_fixtures.h"

using namespace test_support;
using relay_test::in_quotes;

namespace {

// Names both the machine-wide key and the per-user copy under Software, and is what run_client_app
// is told to read.
const wchar_t kKeyName[] = L"DeliveryTestPrinter";
const uint32_t kSession = 1;
// The module errors are looked up under; log_view filters by it.
const char kService[] = "..\\src\\Service";
const char kRelayFailedError[] = "run_client_app(): failed to exec_winrelay().";

// True only when this module logged the error with this exact code; tests use it where the
// failure's code tells which way delivery went, such as 2 for a window that never came and 3 for a
// stop.
bool logged_error(const std::string& log, const std::string& message, int code) {
    return log_view(log).has_error(kService, message, code);
}

// Counts traces pairing exec_winrelay() with exec_user_app(); tests read it as how many times
// winrelay was started.
size_t relay_runs(const std::string& log) {
    return log_view(log).count_traces("exec_winrelay()", "exec_user_app()");
}

// Counts traces pairing run_client_app() with exec_user_app(); tests read it as how many times the
// client was started.
size_t client_starts(const std::string& log) {
    return log_view(log).count_traces("run_client_app()", "exec_user_app()");
}

class Delivery : public ::testing::Test {
protected:
    // The terminate event must already exist, since exec_winrelay waits on it. Installation
    // Directory points at the test's own directory so the built winrelay.exe is found there, and
    // Skip 0 keeps every job type delivered.
    void SetUp() override {
        ASSERT_NE(terminate_event(), nullptr);
        ASSERT_TRUE(write_file(job_ini, "[Spool]\r\nType=EMF\r\nFile0=c:\\spool\\7.emf\r\n"));
        ASSERT_TRUE(machine.set_string(L"Installation Directory", exe_dir()));
        ASSERT_TRUE(machine.set_string(L"Output Directory", dir.path()));
        ASSERT_TRUE(machine.set_dword(L"Timeout", 20000));
        ASSERT_TRUE(machine.set_dword(L"Application: Skip", 0));
        clear_log();
    }

    // Writes the four machine-wide values that pick the path: as the tests show, mode 0 starts the
    // client with the job and mode 1 relays it through winrelay.
    void set_delivery(DWORD mode, const std::wstring& title, DWORD message_id,
                      const std::wstring& client) {
        ASSERT_TRUE(machine.set_dword(L"Transfer Mode", mode));
        ASSERT_TRUE(machine.set_string(L"Target window title", title));
        ASSERT_TRUE(machine.set_dword(L"Message ID", message_id));
        ASSERT_TRUE(machine.set_string(L"Client Application", client));
    }

    // The stand-in client's "Client Application" value with its own arguments.
    std::wstring client(const std::wstring& extra = L"") const {
        // Quotes the program path and passes -record so the client writes its own command line to
        // client_record; extra is appended as is.
        return in_quotes(beside_exe(L"client_standin.exe")) + L" -record " +
               in_quotes(client_record) + extra;
    }

    // In these tests it returns false only when a required setting is missing; relay failures,
    // skips and unsupported modes still return true.
    bool deliver() { return run_client_app(job_ini.c_str(), kKeyName, kSession); }

    // Declared first, so the state and its terminate event exist before SetUp runs.
    service_tests::state_scope state;  // the terminate event
    scratch_dir dir{L"delivery"};
    // An empty per-user copy: every group falls back to the machine-wide one.
    scratch_key user{HKEY_USERS, process_user_sid() + L"\\Software\\" + kKeyName};
    scratch_key machine{HKEY_LOCAL_MACHINE, std::wstring(L"Software\\") + kKeyName};
    // These paths are built from dir, which is declared above them and so constructed first.
    std::wstring job_ini = dir.file(L"7.ini");
    std::wstring client_record = dir.file(L"client.txt");
    std::wstring window_record = dir.file(L"window.txt");
};

}  // namespace

// With the window already open, winrelay runs once and the window gets one record carrying the id
// and the job ini path; the client is never started and its record stays empty.
TEST_F(Delivery, WindowPresentGetsTheJobOnce) {
    const std::wstring title = L"delivery target";
    relay_test::target_window target(title, window_record);
    ASSERT_NE(target.handle(), nullptr);
    set_delivery(1, title, 77, client());

    EXPECT_TRUE(deliver());

    const std::vector<std::string> records = relay_test::read_lines(window_record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].substr(0, 6), "id=77 ");
    EXPECT_EQ(relay_test::record_text(records[0]), to_narrow(job_ini));
    const std::string log = read_log();
    EXPECT_EQ(relay_runs(log), 1u);
    EXPECT_EQ(client_starts(log), 0u);
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
    EXPECT_EQ(read_file(client_record), "");
}

// 4294967295 is 0xFFFFFFFF and reaches the window as -1, as deliver in delivery.cpp widens the id
// through LONG_PTR. With Timeout removed, a default is used and one warning says so, without
// failing the delivery.
TEST_F(Delivery, MessageIdTravelsSigned) {
    const std::wstring title = L"delivery signed id";
    relay_test::target_window target(title, window_record);
    ASSERT_NE(target.handle(), nullptr);
    set_delivery(1, title, 4294967295u, client());
    ASSERT_TRUE(machine.remove(L"Timeout"));

    EXPECT_TRUE(deliver());

    const std::vector<std::string> records = relay_test::read_lines(window_record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].substr(0, 6), "id=-1 ");
    const std::string log = read_log();
    EXPECT_EQ(count_log_messages(log,
                                 "run_client_app(): failed to get \"Timeout\" value via "
                                 "registry key. Use default timeout value."),
              1u);
}

// The client comes up late, opens the window, and the second run finds it.
TEST_F(Delivery, MissingWindowStartsTheClientAndRelaysAgain) {
    const std::wstring title = L"delivery late window";
    // The client waits 500 ms, opens the titled window, records the copy data it gets and closes
    // after one message.
    const std::wstring value = client(L" -delay 500 -window " + in_quotes(title) + L" -copydata " +
                                      in_quotes(window_record) + L" -close-after 1");
    set_delivery(1, title, 5, value);

    // The first winrelay run finds no window, so the client is started and a second run delivers;
    // neither run is counted as a relay failure.
    EXPECT_TRUE(deliver());

    // Started with its own value alone: no job ini path appended.
    EXPECT_EQ(relay_test::read_lines(client_record), std::vector<std::string>{to_narrow(value)});
    const std::vector<std::string> records = relay_test::read_lines(window_record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(relay_test::record_text(records[0]), to_narrow(job_ini));
    const std::string log = read_log();
    EXPECT_EQ(relay_runs(log), 2u);
    EXPECT_EQ(client_starts(log), 1u);
    EXPECT_EQ(count_log_messages(log, kRelayFailedError), 0u);
}

TEST_F(Delivery, WindowThatNeverComesIsAnErrorWithCodeTwo) {
    // A 300 ms timeout: the client is started, the window never opens, and the second run's
    // failure is logged with code 2 while deliver still returns true.
    ASSERT_TRUE(machine.set_dword(L"Timeout", 300));
    set_delivery(1, L"delivery window never opens", 5, client());

    EXPECT_TRUE(deliver());

    EXPECT_EQ(relay_test::read_lines(client_record).size(), 1u);
    const std::string log = read_log();
    EXPECT_EQ(relay_runs(log), 2u);
    EXPECT_TRUE(logged_error(log, kRelayFailedError, 2)) << log;
}

TEST_F(Delivery, ModeZeroStartsTheClientWithTheJob) {
    // The process id keeps the name apart from events of other test processes.
    const std::wstring event_name =
        L"delivery-client-recorded-" + std::to_wstring(GetCurrentProcessId());
    owned::unique_handle recorded(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
    ASSERT_NE(recorded.get(), nullptr);
    const std::wstring value = client(L" -signal " + event_name);
    set_delivery(0, L"unused", 5, value);

    EXPECT_TRUE(deliver());

    // The client signals only after it has recorded, so the file is read only after the wait;
    // reset closes the handle.
    EXPECT_EQ(WaitForSingleObject(recorded.get(), 30000), WAIT_OBJECT_0);
    recorded.reset();
    // Mode 0 appends one blank and the quoted job ini path to the client's own value.
    EXPECT_EQ(relay_test::read_lines(client_record),
              std::vector<std::string>{to_narrow(value + L" \"" + job_ini + L"\"")});
    const std::string log = read_log();
    EXPECT_EQ(client_starts(log), 1u);
    EXPECT_EQ(relay_runs(log), 0u);
}

// No mode here starts anything, and deliver still returns true with no error: mode 2 logs nothing,
// 3 and 4 log their unsupported warning, and 5 and 0xFFFFFFFF log the unknown-mode warning.
TEST_F(Delivery, ModesThatStartNothing) {
    struct {
        DWORD mode;
        const char* warning;  // nullptr: nothing logged at all
    } cases[] = {
        {2, nullptr},
        {3, "run_client_app(): unsupported transfer mode: through clipboard."},
        {4, "run_client_app(): unsupported transfer mode: through pipe."},
        {5, "run_client_app(): unknown transfer mode."},
        {0xFFFFFFFFu, "run_client_app(): unknown transfer mode."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        set_delivery(c.mode, L"unused", 5, client());
        clear_log();
        EXPECT_TRUE(deliver());
        const std::string log = read_log();
        EXPECT_EQ(client_starts(log) + relay_runs(log), 0u);
        EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
        if (c.warning) {
            EXPECT_EQ(count_log_messages(log, c.warning), 1u);
        } else {
            EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
        }
    }
}

// Skip 3 skips whatever the file holds, even when there is none; 1 skips only Type=EMF and 2 only
// Type=RAW, with the type matched case by case, so "emf" goes ahead. An empty section, skip 7 and
// skip 0 all go ahead.
TEST_F(Delivery, SkipRules) {
    const char kBoth[] = "run_client_app(): exec client for EMF/RAW data was skipped.";
    const char kEmf[] = "run_client_app(): exec client app for EMF data was skipped.";
    const char kRaw[] = "run_client_app(): exec client app for RAW data was skipped.";
    struct {
        DWORD skip;
        const char* spool;  // the job ini file's [Spool] section, or nullptr for no file
        const char* warning;
    } cases[] = {
        {3, nullptr, kBoth},      {1, "Type=EMF", kEmf},    {1, "Type=RAW", nullptr},
        {1, "Type=emf", nullptr}, {2, "Type=RAW", kRaw},    {2, "Type=EMF", nullptr},
        {2, "", nullptr},         {7, "Type=EMF", nullptr}, {0, "Type=RAW", nullptr},
    };
    // Mode 5 warns when delivery goes ahead, so each case shows which way it went.
    set_delivery(5, L"unused", 5, client());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.skip) + " " + (c.spool ? c.spool : "no file"));
        // Deleted every time so the no-file case finds no file left over from the previous case.
        DeleteFileW(job_ini.c_str());
        if (c.spool) write_file(job_ini, std::string("[Spool]\r\n") + c.spool + "\r\n");
        ASSERT_TRUE(machine.set_dword(L"Application: Skip", c.skip));
        clear_log();
        EXPECT_TRUE(deliver());
        const std::string log = read_log();
        for (const char* warning : {kBoth, kEmf, kRaw}) {
            EXPECT_EQ(count_log_messages(log, warning), warning == c.warning ? 1u : 0u) << warning;
        }
        // The unknown-mode warning appears exactly when no skip warning does, showing the job went
        // ahead.
        EXPECT_EQ(count_log_messages(log, "run_client_app(): unknown transfer mode."),
                  c.warning ? 0u : 1u);
    }
}

// Each of these settings is required: without it deliver returns false, nothing starts, and no
// skip message is logged.
TEST_F(Delivery, SettingsThatMustBeThere) {
    struct {
        const wchar_t* removed;
        const char* error;
    } cases[] = {
        {L"Output Directory", "run_client_app(): failed to read_reg_settings()."},
        {L"Client Application", "run_client_app(): failed to read_reg_settings()."},
        {L"Installation Directory",
         "run_client_app(): failed to get \"Installation Directory\" value via HKLM hive."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_narrow(c.removed));
        set_delivery(0, L"unused", 5, client());
        // Restores what the previous case removed, so each case lacks only its own value.
        ASSERT_TRUE(machine.set_string(L"Installation Directory", exe_dir()));
        ASSERT_TRUE(machine.set_string(L"Output Directory", dir.path()));
        // Skip 3 would skip any job, so a failure here shows the settings are read before the skip
        // rule applies.
        ASSERT_TRUE(machine.set_dword(L"Application: Skip", 3));  // fails even when skipped
        ASSERT_TRUE(machine.remove(c.removed));
        clear_log();
        EXPECT_FALSE(deliver());
        const std::string log = read_log();
        EXPECT_EQ(count_log_messages(log, c.error), 1u) << log;
        EXPECT_EQ(client_starts(log) + relay_runs(log), 0u);
        EXPECT_EQ(log.find("was skipped"), std::string::npos);
    }
}

// With the user's copy holding the delivery values, the title and id come from it: the user's
// window gets id 9 and the machine-wide window gets nothing.
TEST_F(Delivery, UserCopyIsTakenWhole) {
    relay_test::target_window machine_window(L"delivery machine window", dir.file(L"machine.txt"));
    relay_test::target_window user_window(L"delivery user window", window_record);
    ASSERT_NE(user_window.handle(), nullptr);
    set_delivery(1, L"delivery machine window", 5, client());
    ASSERT_TRUE(user.set_string(L"Client Application", client()));
    ASSERT_TRUE(user.set_dword(L"Transfer Mode", 1));
    ASSERT_TRUE(user.set_string(L"Target window title", L"delivery user window"));
    ASSERT_TRUE(user.set_dword(L"Message ID", 9));
    ASSERT_TRUE(user.set_string(L"Output Directory", dir.path()));

    EXPECT_TRUE(deliver());

    const std::vector<std::string> records = relay_test::read_lines(window_record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].substr(0, 5), "id=9 ");
    EXPECT_EQ(read_file(dir.file(L"machine.txt")), "");
}

// Set before the stage begins, the terminate event still lets winrelay start,
// ends the wait at once and leaves winrelay to finish its delivery.
TEST_F(Delivery, TerminateEventEndsTheWaitNotWinrelay) {
    const std::wstring title = L"delivery while stopping";
    relay_test::target_window target(title, window_record, 1);
    ASSERT_NE(target.handle(), nullptr);
    set_delivery(1, title, 5, client());
    // Set before deliver: winrelay is still started, the wait ends at once with code 3, the client
    // is never started, and once the window has exited it holds exactly one record.
    SetEvent(terminate_event());

    EXPECT_TRUE(deliver());

    const std::string log = read_log();
    EXPECT_EQ(count_log_messages(log, "exec_winrelay(): terminate event happens."), 1u);
    EXPECT_TRUE(logged_error(log, kRelayFailedError, 3)) << log;
    EXPECT_EQ(client_starts(log), 0u);
    ASSERT_TRUE(target.wait_for_exit(30000));
    EXPECT_EQ(relay_test::read_lines(window_record).size(), 1u);
}

// A copy of the client stand-in named winrelay.exe records the command line.
TEST_F(Delivery, WinrelayCommandLine) {
    // exec_winrelay runs whatever winrelay.exe sits in the directory it is given. With no blank in
    // the path, the program path stays unquoted, the id is passed signed, and the title and ini
    // path are quoted.
    ASSERT_TRUE(CopyFileW(beside_exe(L"client_standin.exe").c_str(),
                          dir.file(L"winrelay.exe").c_str(), FALSE));
    EXPECT_EQ(exec_winrelay(dir.path().c_str(), L"Job Window", -1, job_ini.c_str(), kSession), 0u);
    EXPECT_EQ(
        relay_test::read_lines(dir.file(L"winrelay.exe.txt")),
        std::vector<std::string>{to_narrow(
            dir.file(L"winrelay.exe") + L" -id -1 -wt \"Job Window\" -ini \"" + job_ini + L"\"")});
}

// Only the first case delivers, so the window ends with one record. A missing window returns 2,
// and a missing winrelay.exe returns 3 with one exec_user_app failure logged.
TEST_F(Delivery, ExecWinrelayResults) {
    const std::wstring title = L"delivery exec results";
    relay_test::target_window target(title, window_record);
    ASSERT_NE(target.handle(), nullptr);
    const std::wstring ini = job_ini;
    struct {
        const char* name;
        std::wstring install_dir;
        std::wstring title;
        uint32_t result;
        const char* error;
    } cases[] = {
        {"delivered", exe_dir(), title, 0, nullptr},
        {"no such window", exe_dir(), L"delivery nobody", 2, nullptr},
        {"winrelay missing: file not found is reported as 3", dir.path(), title, 3,
         "exec_winrelay(): failed to exec_user_app()."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        EXPECT_EQ(exec_winrelay(c.install_dir.c_str(), c.title.c_str(), 4, ini.c_str(), kSession),
                  c.result);
        if (c.error) {
            EXPECT_EQ(count_log_messages(read_log(), c.error), 1u) << read_log();
        }
    }
    EXPECT_EQ(relay_test::read_lines(window_record).size(), 1u);
}

// A command line that would not fit its 1024 units is refused, never cut.
TEST_F(Delivery, CommandLinesThatDoNotFitAreRefused) {
    // 1000 units plus the rest of the line exceed the 1024 units: once in the client's line in
    // mode 0 and once in winrelay's title in mode 1. Each is refused with
    // ERROR_INSUFFICIENT_BUFFER and nothing is started.
    const std::wstring long_text(1000, L'x');
    struct {
        const char* name;
        DWORD mode;
        std::wstring title;
        std::wstring client;
        const char* error;
        int code;
    } cases[] = {
        {"client with the job", 0, L"unused", client(L" " + long_text),
         "run_client_app(): failed to format_fitting().", ERROR_INSUFFICIENT_BUFFER},
        {"winrelay with a long title", 1, long_text, client(),
         "exec_winrelay(): failed to format_fitting().", ERROR_INSUFFICIENT_BUFFER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_delivery(c.mode, c.title, 5, c.client);
        clear_log();
        EXPECT_TRUE(deliver());
        const std::string log = read_log();
        EXPECT_TRUE(logged_error(log, c.error, c.code)) << log;
        EXPECT_EQ(client_starts(log) + relay_runs(log), 0u);
    }
    // The winrelay refusal reaches run_client_app as the failure's reason.
    EXPECT_TRUE(logged_error(read_log(), kRelayFailedError, ERROR_INSUFFICIENT_BUFFER));
}

// With a blank in the installation directory, winrelay is started by its full
// path: a program planted on the blank never runs, and winrelay finds its
// arguments because its own path stands in quotes.
TEST_F(Delivery, WinrelayInADirectoryWithABlank) {
    // Relay.exe sits where an unquoted path would end at the blank, so it would run if the path
    // were split there.
    const std::wstring install = dir.file(L"Relay Dir");
    ASSERT_TRUE(CreateDirectoryW(install.c_str(), nullptr));
    const std::wstring planted = dir.file(L"Relay.exe");
    ASSERT_TRUE(CopyFileW(beside_exe(L"client_standin.exe").c_str(), planted.c_str(), FALSE));

    // A stand-in as winrelay.exe records the command line it was given.
    const std::wstring recorder = install + L"\\winrelay.exe";
    ASSERT_TRUE(CopyFileW(beside_exe(L"client_standin.exe").c_str(), recorder.c_str(), FALSE));
    // The recorded line shows the program path in quotes, which keeps the blank inside it.
    EXPECT_EQ(exec_winrelay(install.c_str(), L"Job Window", 5, job_ini.c_str(), kSession), 0u);
    EXPECT_EQ(relay_test::read_lines(recorder + L".txt"),
              std::vector<std::string>{to_narrow(
                  L"\"" + recorder + L"\" -id 5 -wt \"Job Window\" -ini \"" + job_ini + L"\"")});

    // The real winrelay delivers from there.
    ASSERT_TRUE(CopyFileW(beside_exe(L"winrelay.exe").c_str(), recorder.c_str(), FALSE));
    const std::wstring title = L"delivery from a blank directory";
    relay_test::target_window target(title, window_record);
    ASSERT_NE(target.handle(), nullptr);
    EXPECT_EQ(exec_winrelay(install.c_str(), title.c_str(), 6, job_ini.c_str(), kSession), 0u);
    const std::vector<std::string> records = relay_test::read_lines(window_record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(relay_test::record_text(records[0]), to_narrow(job_ini));

    // Each recorder writes its command line to its program path plus ".txt", so this file would
    // exist only if the planted program had run.
    EXPECT_FALSE(file_exists(planted + L".txt")) << "the planted program ran";
}

// "Timeout" is the user's own setting, and 0xFFFFFFFF would be an endless
// wait: a console client (it cannot be waited for, so the pause stands in)
// holds the job at most 60 s, and a stop ends the pause at once.
class ConsoleClientDelivery : public Delivery {
protected:
    // The console client is copied under a name with a blank, and the ini beside it makes it pause
    // 300 s and signal started_name once it runs. Timeout is set to 0xFFFFFFFF.
    void SetUp() override {
        Delivery::SetUp();
        ASSERT_TRUE(
            CopyFileW(beside_exe(L"converter_standin.exe").c_str(), console.c_str(), FALSE));
        const std::wstring beside = dir.file(L"console client.ini");
        WritePrivateProfileStringW(L"converter", L"DelayMs", L"300000", beside.c_str());
        WritePrivateProfileStringW(L"converter", L"Signal", started_name.c_str(), beside.c_str());
        started.reset(CreateEventW(nullptr, TRUE, FALSE, started_name.c_str()));
        ASSERT_NE(started.get(), nullptr);
        set_delivery(1, L"delivery console client window", 5, in_quotes(console));
        ASSERT_TRUE(machine.set_dword(L"Timeout", 0xFFFFFFFFu));
        clear_log();
    }
    void TearDown() override {
        // The client's 300 s pause would outlive the test, so programs under the scratch directory
        // are ended before the handle closes.
        end_programs_under(dir.path());
        started.reset();
        Delivery::TearDown();
    }

    // Delivers and returns how long it took.
    ULONGLONG timed_delivery() {
        const ULONGLONG start = GetTickCount64();
        EXPECT_TRUE(deliver());
        return GetTickCount64() - start;
    }

    std::wstring console = dir.file(L"console client.exe");
    std::wstring started_name =
        L"delivery-console-started-" + std::to_wstring(GetCurrentProcessId());
    owned::unique_handle started;
};

TEST_F(ConsoleClientDelivery, StopEndsThePauseAtOnce) {
    ULONGLONG took = 0;
    // One thread delivers while the other waits for the client's start signal and then sets
    // terminate, so the stop lands during the pause.
    run_threads(2, [&](int index) {
        if (index == 0) {
            took = timed_delivery();
        } else {
            EXPECT_EQ(WaitForSingleObject(started.get(), 30000), WAIT_OBJECT_0);
            SetEvent(terminate_event());
        }
    });
    EXPECT_LT(took, 30000u);  // far below the 60 s the pause is cut to
    const std::string log = read_log();
    // WaitForInputIdle fails for a console client, so a Sleep takes its place, and that pause is
    // what the stop cuts short.
    EXPECT_EQ(count_log_messages(
                  log, "exec_user_app(): failed to WaitForInputIdle(): wait failed. Use Sleep()."),
              1u)
        << log;
    // The second winrelay run meets the terminate event too.
    EXPECT_EQ(count_log_messages(log, "exec_winrelay(): terminate event happens."), 1u) << log;
    EXPECT_TRUE(logged_error(log, kRelayFailedError, 3)) << log;
}

TEST_F(ConsoleClientDelivery, EndlessTimeoutIsCutToSixtySeconds) {
    // With no stop, the endless Timeout is cut to 60 s, so delivery takes between 59 s and 120 s.
    // Winrelay runs twice and fails with code 2 because the window never opens.
    const ULONGLONG took = timed_delivery();
    EXPECT_GE(took, 59000u);
    EXPECT_LT(took, 120000u);
    const std::string log = read_log();
    EXPECT_EQ(relay_runs(log), 2u);
    EXPECT_TRUE(logged_error(log, kRelayFailedError, 2)) << log;
}
