// exec_user_app against real processes under Wine: the stand-in programs
// record how they were started (show state, environment, command line).
#include <gtest/gtest.h>

#include <string>

#include "common/owned.h"
#include "fakes/fake_sessions.h"
#include "support/support.h"
#include "agent/tools/launch.h"
#include "agent/tools/sessions.h"

using test_support::count_log_messages;
using test_support::read_file;
using test_support::read_log;

namespace {

constexpr DWORD kGuardMs = 30000;  // only bounds a hung test; nothing is timed
// Scripted as the active session of user alice.
constexpr uint32_t kUserSession = 1;
// Active but with no user name; exec_user_app fails on it with ERROR_NO_TOKEN.
constexpr uint32_t kEmptySession = 2;
// Set in this process's environment, so a started program that reports it has inherited the test's
// own environment.
const std::string kMark = "launch-test-mark";

class exec_user_app_test : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::clear_log();
        SetEnvironmentVariableW(L"STANDIN_MARK", test_support::to_wide(kMark).c_str());
    }

    // A job ini with the stand-ins' settings; the record lands beside it.
    std::wstring job_ini(const std::string& settings = "") {
        const std::wstring path = dir_.file(L"job.ini");
        test_support::write_file(path, settings);
        return path;
    }

    // Quoted path of a helper program built beside the test binary, followed by the job ini as its
    // only argument.
    std::wstring command(const wchar_t* program, const std::wstring& ini) {
        return L"\"" + test_support::beside_exe(program) + L"\" " + ini;
    }

    // Each helper writes what it saw to <ini>.<role>.txt.
    std::string record(const std::wstring& ini, const wchar_t* role) {
        return read_file(ini + L"." + role + L".txt");
    }

    test_support::scratch_dir dir_{L"launch"};
    fake_sessions::scripted_sessions sessions_{
        {{kUserSession, WTSActive, L"alice"}, {kEmptySession, WTSActive, L""}}};
};

// Where the 64th free slot of the handle table lies: any handle left open in
// between moves it up (the handle count itself is not kept by every platform).
HANDLE handle_mark() {
    // Opens 64 events, keeps the value of the last one, then closes them all. The slots are free
    // again, so two calls with nothing leaked in between return the same value.
    owned::unique_handle probes[64];
    for (owned::unique_handle& probe : probes)
        probe.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const HANDLE mark = probes[63].get();
    for (owned::unique_handle& probe : probes) probe.reset();
    return mark;
}

// Runs the command line through exec_user_app and waits for the program to end.
bool run_to_end(uint32_t session, std::wstring command_line, const launch_options& options,
                DWORD* exit_code = nullptr) {
    owned::unique_handle process;
    // Passes a writable copy, because exec_user_app takes a non-const command line; after a failed
    // start there is no handle to wait on.
    if (!exec_user_app(session, &command_line[0], process.put(), options)) return false;
    const bool ended = WaitForSingleObject(process.get(), kGuardMs) == WAIT_OBJECT_0;
    if (exit_code) GetExitCodeProcess(process.get(), exit_code);
    return ended;
}

TEST_F(exec_user_app_test, starts_hidden_or_shown_in_the_right_context) {
    struct start_case {
        uint32_t session;
        uint8_t hide_window;
        const char* show;        // as the program sees it
        unsigned token_queries;  // the self session never touches a token
        bool inherits_own_environment;
    };
    // In the self session the program is hidden either way and inherits the test's environment,
    // with no token query. In a user session, hide_window 1 gives show=0 and 0 gives the default
    // show state, each after one token query and without the test's environment.
    const start_case cases[] = {
        {kSelfSession, 0, "show=0", 0, true},
        {kSelfSession, 1, "show=0", 0, true},
        {kUserSession, 1, "show=0", 1, false},
        {kUserSession, 0, "show=default", 1, false},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "session " << c.session << " hide " << int(c.hide_window));
        const std::wstring ini = job_ini("[converter]\r\nExitCode=5\r\n");
        // Removes a record left by the previous case so an old line cannot satisfy the checks.
        DeleteFileW((ini + L".converter.txt").c_str());
        // The call counter grows across cases, so only the difference is compared.
        const unsigned queries_before = sessions_.calls().query_user_token;

        DWORD exit_code = 0;
        ASSERT_TRUE(run_to_end(c.session, command(L"converter_standin.exe", ini),
                               c.hide_window ? launch_options::hidden() : launch_options::shown(),
                               &exit_code));

        EXPECT_EQ(5u, exit_code);
        const std::string line = record(ini, L"converter");
        // Blanks on both sides keep show=0 from matching a longer value.
        EXPECT_NE(std::string::npos, line.find(std::string(" ") + c.show + " ")) << line;
        EXPECT_EQ(c.inherits_own_environment, line.find("env=" + kMark) != std::string::npos)
            << line;
        // The record ends with the ini path, so the argument reached the program intact.
        EXPECT_NE(std::string::npos, line.find(test_support::to_narrow(ini) + "\r\n")) << line;
        EXPECT_EQ(c.token_queries, sessions_.calls().query_user_token - queries_before);
    }
    // A successful start logs nothing.
    EXPECT_EQ("", read_log());
}

TEST_F(exec_user_app_test, failures_return_false_and_leave_the_handle_untouched) {
    const std::wstring missing = L"\"" + dir_.file(L"no such program.exe") + L"\" x";
    struct failure_case {
        uint32_t session;
        std::wstring command_line;
        DWORD error;
        const char* message;
    };
    // The empty session fails at the token query. A missing program fails at CreateProcessAsUser
    // in both a user session and the self session.
    const failure_case cases[] = {
        {kEmptySession, command(L"converter_standin.exe", job_ini()), ERROR_NO_TOKEN,
         "exec_user_app(): failed to WTSQueryUserToken()."},
        {kUserSession, missing, ERROR_FILE_NOT_FOUND,
         "exec_user_app(): failed to CreateProcessAsUser()."},
        {kSelfSession, missing, ERROR_FILE_NOT_FOUND,
         "exec_user_app(): failed to CreateProcessAsUser()."},
    };
    for (const failure_case& c : cases) {
        SCOPED_TRACE(c.message);
        test_support::clear_log();
        std::wstring command_line = c.command_line;
        // An arbitrary value that a failing call must leave as it is.
        HANDLE process = reinterpret_cast<HANDLE>(0x1234);
        const HANDLE mark_before = handle_mark();

        EXPECT_FALSE(
            exec_user_app(c.session, &command_line[0], &process, launch_options::wait_idle(100)));

        EXPECT_EQ(c.error, GetLastError());
        // An unchanged mark means no handle was left open on the failure path.
        EXPECT_EQ(mark_before, handle_mark());
        EXPECT_EQ(reinterpret_cast<HANDLE>(0x1234), process);
        const std::string log = read_log();
        EXPECT_EQ(1u, count_log_messages(log, c.message)) << log;
        // Although wait_idle was asked for, no input-idle wait is attempted after a failed start.
        EXPECT_EQ(std::string::npos, log.find("WaitForInputIdle")) << log;
    }
}

TEST_F(exec_user_app_test, null_command_line_is_refused_before_any_token) {
    HANDLE process = nullptr;
    EXPECT_FALSE(exec_user_app(kUserSession, nullptr, &process, launch_options::shown()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(nullptr, process);
    EXPECT_EQ(0u, sessions_.calls().query_user_token);
    const std::string log = read_log();
    EXPECT_EQ(1u, count_log_messages(log, "exec_user_app(): incorrect input parameters.")) << log;
    // The log records the same code that GetLastError returns.
    EXPECT_NE(std::string::npos, log.find("errcode: 87\r\n")) << log;
}

TEST_F(exec_user_app_test, success_releases_everything_but_the_process_handle) {
    for (uint32_t session : {kSelfSession, kUserSession}) {
        const HANDLE mark_before = handle_mark();
        ASSERT_TRUE(run_to_end(session, command(L"converter_standin.exe", job_ini()),
                               launch_options::hidden()));
        // run_to_end's owner closes the process handle, so any other handle still open would move
        // the mark.
        EXPECT_EQ(mark_before, handle_mark()) << "session " << session;
    }
}

struct idle_case {
    const char* name;
    const wchar_t* program;
    const char* settings;
    DWORD idle_timeout;            // generous where the wait must succeed on a loaded machine
    const char* expected_message;  // nullptr: no log entry at all
};

class input_idle_test : public exec_user_app_test,
                        public ::testing::WithParamInterface<idle_case> {};

TEST_P(input_idle_test, waits_then_hands_over_the_running_program) {
    const idle_case& c = GetParam();
    const std::wstring ini = job_ini(c.settings);
    std::wstring command_line = command(c.program, ini);
    owned::unique_handle process;

    ASSERT_TRUE(exec_user_app(kUserSession, &command_line[0], process.put(),
                              launch_options::wait_idle(c.idle_timeout)));

    // exec_user_app returns with the program still running, having waited only for input idle or
    // the pause.
    ASSERT_NE(nullptr, process.get());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(process.get(), 0))
        << "the program must still run";
    // Ends the program and waits for it, so the next case starts without it.
    TerminateProcess(process.get(), 0);
    WaitForSingleObject(process.get(), kGuardMs);
    process.reset();
    const std::string log = read_log();
    if (c.expected_message) {
        EXPECT_EQ(1u, count_log_messages(log, c.expected_message)) << log;
    } else {
        EXPECT_EQ("", log);
    }
}

// A windowed helper that is ready in time logs nothing. The same helper delayed 20 s past a 300 ms
// limit logs a timeout. A console helper, for which the input-idle wait fails, logs that a pause
// is used instead. The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    cases, input_idle_test,
    ::testing::Values(
        idle_case{"window_ready_in_time", L"progress_standin.exe", "", 20000, nullptr},
        idle_case{"window_busy_too_long", L"progress_standin.exe",
                  "[progress]\r\nDelayMs=20000\r\n", 300,
                  "exec_user_app(): failed to WaitForInputIdle(): wait timeout."},
        idle_case{"console_program_falls_back_to_a_pause", L"converter_standin.exe",
                  "[converter]\r\nDelayMs=20000\r\n", 300,
                  "exec_user_app(): failed to WaitForInputIdle(): wait failed. Use Sleep()."}),
    [](const ::testing::TestParamInfo<idle_case>& info) { return std::string(info.param.name); });

// Where the installation directory holds a blank, the platform looks for the
// program at every blank of an unquoted path first ("...\TIF.exe" for
// "...\TIF Printer\jobdisp.exe"). A program planted there must never run.
class planted_program_test : public exec_user_app_test {
protected:
    // Copies the converter helper to "TIF Printer\\jobdisp.exe" and the preproc helper to
    // "TIF.exe" in the parent directory. An unquoted "...\\TIF Printer\\jobdisp.exe" is tried
    // first as "...\\TIF.exe". Each copy gets an ini beside it that names a different record file,
    // so the record written shows which program ran.
    void SetUp() override {
        exec_user_app_test::SetUp();
        ASSERT_TRUE(CreateDirectoryW(install_dir_.c_str(), nullptr));
        ASSERT_TRUE(CopyFileW(test_support::beside_exe(L"converter_standin.exe").c_str(),
                              (install_dir_ + L"\\jobdisp.exe").c_str(), FALSE));
        WritePrivateProfileStringW(L"converter", L"Record", real_record_.c_str(),
                                   (install_dir_ + L"\\jobdisp.ini").c_str());
        ASSERT_TRUE(CopyFileW(test_support::beside_exe(L"preproc_standin.exe").c_str(),
                              dir_.file(L"TIF.exe").c_str(), FALSE));
        WritePrivateProfileStringW(L"preproc", L"Record", planted_record_.c_str(),
                                   dir_.file(L"TIF.ini").c_str());
    }

    std::wstring install_dir_ = dir_.file(L"TIF Printer");
    std::wstring real_record_ = dir_.file(L"real.txt");
    std::wstring planted_record_ = dir_.file(L"planted.txt");
};

// Uses the exec_user_app overload that takes the program path apart from the command line; with a
// null application the program is taken from the command line.
bool start_and_wait(uint32_t session, const wchar_t* application, std::wstring command_line) {
    owned::unique_handle process;
    if (!exec_user_app(session, application, &command_line[0], process.put(),
                       launch_options::hidden())) {
        return false;
    }
    return WaitForSingleObject(process.get(), kGuardMs) == WAIT_OBJECT_0;
}

TEST_F(planted_program_test, started_by_its_path_the_real_program_runs) {
    const std::wstring ini = job_ini();
    const std::wstring program = install_dir_ + L"\\jobdisp.exe";
    // Unquoted, with a blank in the path.
    const std::wstring unquoted = program + L" " + ini;
    for (uint32_t session : {kSelfSession, kUserSession}) {
        SCOPED_TRACE(session);
        // Records from the previous session's round are removed so each round's results stand on
        // their own.
        DeleteFileW(real_record_.c_str());
        DeleteFileW(planted_record_.c_str());

        // Taken from the command line, the path finds the planted program:
        // what these tests guard against.
        ASSERT_TRUE(start_and_wait(session, nullptr, unquoted));
        EXPECT_NE("", read_file(planted_record_));
        EXPECT_EQ("", read_file(real_record_));
        DeleteFileW(planted_record_.c_str());

        // By its path the real program runs, with the command line as given.
        ASSERT_TRUE(start_and_wait(session, program.c_str(), unquoted));
        EXPECT_EQ("", read_file(planted_record_));
        const std::string line = read_file(real_record_);
        // The real program sees the unquoted command line unchanged.
        EXPECT_NE(std::string::npos,
                  line.find(" cmd=" + test_support::to_narrow(unquoted) + "\r\n"))
            << line;
    }
}

TEST_F(planted_program_test, installed_program_quotes_only_a_path_with_a_blank) {
    struct locate_case {
        std::wstring dir;
        std::wstring command_name;
    };
    const std::wstring plain = dir_.file(L"plain");
    // Only a path with a blank is quoted. The third directory holds a tab (the \t in "\there"),
    // which also counts as a blank.
    const locate_case cases[] = {
        {plain, plain + L"\\jobdisp.exe"},
        {install_dir_, L"\"" + install_dir_ + L"\\jobdisp.exe\""},
        {L"c:\\tab\there", L"\"c:\\tab\there\\jobdisp.exe\""},
    };
    for (const locate_case& c : cases) {
        installed_program program;
        ASSERT_TRUE(program.locate(c.dir.c_str(), L"jobdisp.exe"));
        EXPECT_EQ(c.dir + L"\\jobdisp.exe", program.path());
        EXPECT_EQ(c.command_name, program.command_name());
    }
    // One unit short of its buffer's terminator: refused, never cut.
    const std::wstring too_long(installed_program::kPathUnits - 12, L'd');
    installed_program program;
    EXPECT_FALSE(program.locate(too_long.c_str(), L"jobdisp.exe"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    const std::wstring fits(installed_program::kPathUnits - 13, L'd');
    // A failed locate does not stop the same object from locating again.
    EXPECT_TRUE(program.locate(fits.c_str(), L"jobdisp.exe"));

    // The quoted command line starts the real program too, with the job ini
    // path behind it as it is.
    ASSERT_TRUE(program.locate(install_dir_.c_str(), L"jobdisp.exe"));
    const std::wstring ini = job_ini();
    ASSERT_TRUE(start_and_wait(kUserSession, program.path(),
                               std::wstring(program.command_name()) + L" " + ini));
    EXPECT_EQ("", read_file(planted_record_));
    // The closing quote of the program name, then the ini path as passed.
    EXPECT_NE(std::string::npos,
              read_file(real_record_).find("\" " + test_support::to_narrow(ini) + "\r\n"));
}

// "Timeout" is a per-user setting and can ask for an endless wait: the pause
// that replaces a failed input-idle wait ends when its event is set.
TEST_F(exec_user_app_test, pause_ends_at_once_when_its_event_is_set) {
    // Named after the process id so it cannot meet another run's event; the helper sets it once it
    // has started.
    const std::wstring started_name =
        L"launch-test-started-" + std::to_wstring(GetCurrentProcessId());
    const owned::unique_handle started(CreateEventW(nullptr, TRUE, FALSE, started_name.c_str()));
    const owned::unique_handle pause_end(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_NE(nullptr, started.get());
    ASSERT_NE(nullptr, pause_end.get());
    const std::wstring ini = job_ini(
        "[converter]\r\nDelayMs=60000\r\nSignal=" + test_support::to_narrow(started_name) + "\r\n");
    // An infinite input-idle timeout, so only pause_end can end the pause early.
    const launch_options endless = launch_options::wait_idle(0xFFFFFFFFu, pause_end.get());

    for (bool set_before : {true, false}) {
        SCOPED_TRACE(set_before ? "set before the start" : "set during the pause");
        test_support::clear_log();
        // Both events are manual-reset, so each round puts them back into its own starting state.
        ResetEvent(started.get());
        if (set_before) {
            SetEvent(pause_end.get());
        } else {
            ResetEvent(pause_end.get());
        }
        owned::unique_handle process;
        ULONGLONG took = 0;
        // Thread 0 starts the console helper, whose input-idle wait fails and becomes the pause.
        // Thread 1, in the second round only, sets pause_end once the helper has signalled that it
        // started.
        test_support::run_threads(2, [&](int index) {
            if (index == 0) {
                std::wstring command_line = command(L"converter_standin.exe", ini);
                const ULONGLONG start = GetTickCount64();
                EXPECT_TRUE(exec_user_app(kUserSession, &command_line[0], process.put(), endless));
                took = GetTickCount64() - start;
            } else if (!set_before) {
                EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0),
                          WaitForSingleObject(started.get(), kGuardMs));
                SetEvent(pause_end.get());
            }
        });
        // Far below the 60 s that the pause is cut to without the event.
        EXPECT_LT(took, 20000u);
        ASSERT_NE(nullptr, process.get());
        // The helper's 60 s delay keeps it running after exec_user_app returns.
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(process.get(), 0));
        TerminateProcess(process.get(), 0);
        WaitForSingleObject(process.get(), kGuardMs);
        process.reset();
        EXPECT_EQ(1u, count_log_messages(read_log(),
                                         "exec_user_app(): failed to WaitForInputIdle(): "
                                         "wait failed. Use Sleep()."));
    }
}

}  // namespace
