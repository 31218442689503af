// processing() with the real stages and stand-in programs, scripted sessions
// and a recording spooler.
#include <gtest/gtest.h>

#include "agent/Service/job/dispatch.h"
#include "agent/Service/state/service_state.h"
#include "agent/Service/state/session_table.h"
#include "common/owned.h"
#include "agent/Service/job/client_tokens.h"
#include "agent/Service/job/job_env.h"

namespace {

using service_tests::job_env;
using test_support::file_exists;
using test_support::has_error;
using test_support::has_message;
using test_support::read_log;

// Counts occurrences of part in text, searching again one unit after each match so overlapping
// matches count too: count("aaa", "aa") finds offsets 0 and 1 and gives 2.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One message handed to processing() and whether the converter is expected to start for it; name
// labels the case through SCOPED_TRACE.
struct split_case {
    const char* name;
    std::wstring message;
    bool runs;
};

TEST(Dispatch, SplitsTheMessageLikeATokenizer) {
    job_env env(L"dispatch-split");
    env.settings().set_dword(L"Transfer Mode", 2);  // nothing runs after the job returns
    const std::wstring ini = env.job_ini();
    // A printer name of exactly 1023 units is registered so the case that sends 1500 units of name
    // (1023 'P' then 477 'Q') can only run if the printer field is cut to its first 1023 units,
    // which then match this record.
    const std::wstring long_name(1023, L'P');
    env.state().printers()[long_name] = service_tests::kSettingsKey;
    // Empty fields are skipped and anything after the third field is ignored, so a job runs when
    // printer, ini path and user are all present; "two fields" lacks the user, while "empty" and
    // "only separators" give no field at all.
    const split_case cases[] = {
        {"plain", L"P1;" + ini + L";alice", true},
        {"leading, repeated and extra separators", L";P1;;" + ini + L";alice;extra", true},
        {"printer name cut to 1023", long_name + std::wstring(477, L'Q') + L";" + ini + L";alice",
         true},
        {"empty", L"", false},
        {"two fields", L"P1;" + ini, false},
        {"only separators", L";;;", false},
    };
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty log and no record file, so the log and records() show
        // only what this case did.
        test_support::clear_log();
        DeleteFileW(env.record_file().c_str());
        // processing() gives 0 even for a refused message, so the outcome is read from the records
        // and the log rather than from its return value.
        EXPECT_EQ(0, processing(c.message.c_str(), pipe_client{env.token(), false}));
        const std::string started = env.records();
        if (c.runs) {
            // A started program's record holds its executable name followed by the job ini path as
            // its argument.
            EXPECT_NE(std::string::npos,
                      started.find("jobdisp.exe " + test_support::to_narrow(ini)));
        } else {
            EXPECT_TRUE(started.empty());
            EXPECT_TRUE(has_error(read_log(), "processing(): invalid input parameter.", 87));
            // Exactly one error means nothing else logs an error once the message is refused.
            EXPECT_EQ(1u, test_support::log_view(read_log()).error_count());
        }
    }
}

TEST(Dispatch, UnknownPrinterOrUserEndsTheJobWithoutCleanup) {
    job_env env(L"dispatch-refused");
    // With the self session off, a user without a session of his own is refused instead of getting
    // a job run in the service's context.
    env.settings().set_dword(L"Allow self session", 0);
    struct refusal {
        std::wstring message;
        std::string error;
        int code;
    } const cases[] = {
        {L"p1;" + env.job_ini() + L";alice",
         "processing(): can't find printer's record in the table.", 87},
        {env.message(L"bob"), "processing(): failed to find_session_id(\"bob\").", 87},
    };
    for (const refusal& c : cases) {
        test_support::clear_log();
        processing(c.message.c_str(), pipe_client{env.token(), false});
        EXPECT_TRUE(has_error(read_log(), c.error, c.code)) << read_log();
        // A refusal happens before any stage, so nothing is started, no printer is cleaned and the
        // spool file stays on disk.
        EXPECT_TRUE(env.records().empty());
        EXPECT_TRUE(env.cleaned_printers().empty());
        EXPECT_TRUE(file_exists(env.spool_file()));
    }
}

TEST(Dispatch, MissingInstallationDirectoryStillCleansUp) {
    job_env env(L"dispatch-nodir");
    // Without the installation directory no program can be started, yet cleanup still runs: one
    // printer is cleaned and the spool file deleted, while the job ini is kept.
    env.settings().remove(L"Installation Directory");
    processing(env.message().c_str(), pipe_client{env.token(), false});
    const std::string log = read_log();
    EXPECT_TRUE(has_message(
        log, "processing(): failed to get \"Installation Directory\" value via HKLM hive."));
    EXPECT_TRUE(env.records().empty());
    EXPECT_EQ(std::vector<std::wstring>{service_tests::kPrinter}, env.cleaned_printers());
    EXPECT_FALSE(file_exists(env.spool_file()));
    EXPECT_TRUE(file_exists(env.job_ini()));
}

TEST(Dispatch, SuccessfulJobRunsTheStagesInOrder) {
    job_env env(L"dispatch-success");
    env.set_job(L"progress", L"ExitCode", L"9");     // an own exit would give 9, the agent's end 0
    env.set_job(L"converter", L"ExitCode", L"5");    // the converter's code is not looked at
    env.set_job(L"converter", L"DelayMs", L"1000");  // the window is opened while it is up
    // Opened by the second thread while progress is still running, so its exit code can be read
    // after processing() has finished with it.
    owned::unique_handle window;
    const std::wstring message = env.message();
    // Thread 0 runs the whole job; thread 1 waits for progress.exe to be recorded and opens it by
    // its recorded pid while the converter's delay keeps the job in progress.
    test_support::run_threads(2, [&](int index) {
        if (index == 0) {
            processing(message.c_str(), pipe_client{env.token(), false});
        } else if (env.wait_for_record("progress.exe")) {
            window.reset(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                     test_support::recorded_pid(env.records(), "progress.exe")));
        }
    });

    const std::string ini = test_support::to_narrow(env.job_ini());
    const std::string dir = test_support::to_narrow(env.install_dir());
    // The client's start record is waited for rather than read at once, and the assertion fails
    // with all the records shown if it never comes.
    ASSERT_TRUE(env.wait_for_record("client.exe")) << env.records();
    const std::string started = env.records();
    // Progress and converter records end in CRLF, so each match covers the whole command line; the
    // client is matched only up to its -record option.
    const size_t progress = started.find("cmd=" + dir + "\\progress.exe " + ini + "\r\n");
    const size_t converter = started.find("cmd=" + dir + "\\jobdisp.exe " + ini + "\r\n");
    const size_t client = started.find(dir + "\\client.exe -record ");
    ASSERT_NE(std::string::npos, progress) << started;
    ASSERT_NE(std::string::npos, converter) << started;
    ASSERT_NE(std::string::npos, client) << started;
    EXPECT_LT(progress, converter);
    EXPECT_LT(converter, client);
    // The client's arguments carry the job ini path in quotes, searched only from the client's own
    // record onward.
    EXPECT_NE(std::string::npos, started.find("\"" + ini + "\"", client));

    ASSERT_TRUE(window);
    // Waits up to 10 s for the progress window to end; exit_code starts at 1 so a failed
    // GetExitCodeProcess cannot pass as the expected 0.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(window.get(), 10000));
    DWORD exit_code = 1;
    GetExitCodeProcess(window.get(), &exit_code);
    window.reset();
    EXPECT_EQ(0u, exit_code);

    const std::string log = read_log();
    // No "message: processing()" entry means processing() logged no warning or error of its own
    // for this job.
    EXPECT_EQ(std::string::npos, log.find("message: processing()")) << log;
    const size_t converter_trace = log.find("module processing() exec exec_converter()");
    const size_t delivery_trace = log.find("module run_client_app() exec");
    const size_t cleanup_trace = log.find("module processing() exec cleanup_print_jobs()");
    // find() gives npos, the largest size_t, for a missing trace, so these comparisons alone would
    // pass if the cleanup trace were missing; the check just below closes that gap.
    EXPECT_LT(converter_trace, delivery_trace);
    EXPECT_LT(delivery_trace, cleanup_trace);
    EXPECT_NE(std::string::npos, cleanup_trace);
    EXPECT_EQ(std::vector<std::wstring>{service_tests::kPrinter}, env.cleaned_printers());
    EXPECT_FALSE(file_exists(env.spool_file()));
    EXPECT_TRUE(file_exists(env.job_ini()));
}

TEST(Dispatch, FailedConverterLeavesTheProgressWindowAndSkipsDelivery) {
    job_env env(L"dispatch-noconverter");
    // Without the converter executable exec_converter() fails after progress has started, so
    // delivery is skipped while cleanup still deletes the spool file.
    DeleteFileW((env.install_dir() + L"\\jobdisp.exe").c_str());
    processing(env.message().c_str(), pipe_client{env.token(), false});

    const std::string started = env.records();
    EXPECT_EQ(std::string::npos, started.find("client.exe")) << started;
    owned::unique_handle window(
        OpenProcess(SYNCHRONIZE, FALSE, test_support::recorded_pid(started, "progress.exe")));
    ASSERT_TRUE(window);
    // A zero-length wait that times out shows the progress process is still running after
    // processing() returned.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(window.get(), 0));
    window.reset();

    const std::string log = read_log();
    EXPECT_TRUE(has_message(log, "processing(): failed to exec_converter()."));
    EXPECT_FALSE(has_message(log, "processing(): failed to run_client_app()."));
    EXPECT_FALSE(file_exists(env.spool_file()));
}

TEST(Dispatch, TerminateEventDuringTheConverterGoesToCleanup) {
    job_env env(L"dispatch-terminate");
    // A named manual-reset event that the converter sets once it is running, so the terminate
    // event is raised only while its 60 s delay is in progress.
    owned::unique_handle converter_started(
        CreateEventW(nullptr, TRUE, FALSE, L"service_test_converter"));
    env.set_job(L"converter", L"Signal", L"service_test_converter");
    env.set_job(L"converter", L"DelayMs", L"60000");
    const std::wstring message = env.message();
    test_support::run_threads(2, [&](int index) {
        if (index == 0) {
            processing(message.c_str(), pipe_client{env.token(), false});
        } else {
            // Waits at most 30 s, then raises the terminate event even if the converter never
            // signalled.
            WaitForSingleObject(converter_started.get(), 30000);
            SetEvent(terminate_event());
        }
    });
    // The cleanup checks below show that leaving the converter early still reaches printer cleanup
    // and deletes the spool file, while the client is never started.
    converter_started.reset();

    const std::string log = read_log();
    EXPECT_TRUE(has_message(log, "exec_converter(): terminate event happens."));
    EXPECT_TRUE(has_message(log, "processing(): failed to exec_converter()."));
    EXPECT_EQ(std::string::npos, env.records().find("client.exe"));
    EXPECT_EQ(std::vector<std::wstring>{service_tests::kPrinter}, env.cleaned_printers());
    EXPECT_FALSE(file_exists(env.spool_file()));
}

TEST(Dispatch, ConcurrentJobsKeepTheirOwnFields) {
    job_env env(L"dispatch-concurrent");
    env.settings().set_dword(L"Transfer Mode", 2);
    constexpr int kJobs = 4;
    std::wstring inis[kJobs];
    // Each job gets its own ini, so a converter record naming an ini more than once, or not at
    // all, shows that the jobs' fields got mixed.
    for (int i = 0; i < kJobs; ++i) inis[i] = env.add_job_ini(L"job" + std::to_wstring(i));
    test_support::run_threads(kJobs, [&](int i) {
        // Leading, doubled and trailing extra fields per thread put the field splitting under
        // concurrent use.
        const std::wstring message = L";;P1;" + inis[i] + L";;alice;x" + std::to_wstring(i);
        processing(message.c_str(), pipe_client{env.token(), false});
    });
    const std::string started = env.records();
    for (const std::wstring& ini : inis) {
        EXPECT_EQ(1u, count(started, "jobdisp.exe " + test_support::to_narrow(ini) + "\r\n"));
    }
    // One printer cleanup per job, four in all.
    EXPECT_EQ(static_cast<size_t>(kJobs), env.cleaned_printers().size());
}

// Who sent the job decides whom it may name; a refused job starts nothing and
// cleans nothing up.
TEST(Dispatch, RefusedClientsTouchNothing) {
    job_env env(L"dispatch-clients");
    // A token of an ordinary user, used for the case where such a client names another user.
    const owned::unique_handle filtered = service_tests::filtered_token();
    ASSERT_TRUE(filtered);
    // An administrator's token at identification level, as any process may
    // hold one and put it on its thread before it writes.
    const owned::unique_handle own = service_tests::own_token(TOKEN_DUPLICATE);
    owned::unique_handle borrowed;
    // Identification level lets the holder read the token but not act as its user; processing()
    // must treat such a token as an unreadable identity, the same as no token.
    ASSERT_TRUE(DuplicateTokenEx(own.get(), service_tests::kPipeTokenAccess, nullptr,
                                 SecurityIdentification, TokenImpersonation, borrowed.put()));
    const std::string me = test_support::to_narrow(service_tests::own_account());
    struct refusal {
        const char* name;
        HANDLE token;
        std::string error;
    } const cases[] = {
        {"identity unreadable", nullptr,
         "processing(): can't read the client's identity; the job is refused."},
        {"a borrowed identification-level token", borrowed.get(),
         "processing(): can't read the client's identity; the job is refused."},
        {"an ordinary client naming another user", filtered.get(),
         "processing(): client \"" + me + "\" may not name user \"alice\"."},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::clear_log();
        processing(env.message().c_str(), pipe_client{c.token, false});
        const std::string log = read_log();
        // Every refusal logs a single error with ERROR_ACCESS_DENIED and touches neither records,
        // printers nor the spool file.
        EXPECT_TRUE(has_error(log, c.error, ERROR_ACCESS_DENIED)) << log;
        EXPECT_EQ(1u, test_support::log_view(log).error_count()) << log;
        EXPECT_TRUE(env.records().empty());
        EXPECT_TRUE(env.cleaned_printers().empty());
        EXPECT_TRUE(file_exists(env.spool_file()));
    }
}

// An ordinary client names its own account in any case; its job then runs in
// its own session, or in the self session where that is allowed, with the
// job's files read and deleted as the client.
TEST(Dispatch, AnOrdinaryClientMayNameItsOwnAccount) {
    job_env env(L"dispatch-own");
    env.settings().set_dword(L"Transfer Mode", 2);
    const owned::unique_handle filtered = service_tests::filtered_token();
    ASSERT_TRUE(filtered);
    std::wstring name = service_tests::own_account();
    ASSERT_FALSE(name.empty());
    // The scripted session list puts the client's own account in session 1 so the session check
    // for that account can pass.
    env.sessions().set_sessions({{1, WTSActive, name}});
    // The first letter's case is flipped, so the job names the client's account in another case
    // and must still be accepted.
    name[0] = IsCharUpperW(name[0]) ? towlower(name[0]) : towupper(name[0]);
    env.state().sessions()[name] = 1;  // the scripted session hands out this process's token
    // Both self-session settings are tried; the spool file is written again each time because the
    // previous run deleted it.
    for (DWORD self : {0u, 1u}) {
        SCOPED_TRACE(self ? "self session" : "own session");
        test_support::clear_log();
        DeleteFileW(env.record_file().c_str());
        test_support::write_file(env.spool_file(), "spool data");
        env.settings().set_dword(L"Allow self session", self);
        processing(env.message(name).c_str(), pipe_client{filtered.get(), false});
        const std::string log = read_log();
        EXPECT_EQ(std::string::npos, log.find("message: processing()")) << log;
        EXPECT_NE(std::string::npos, env.records().find("jobdisp.exe")) << env.records();
        EXPECT_FALSE(file_exists(env.spool_file()));
    }
}

// In the service's own context progress and the converter run as LocalSystem
// with the job ini path unquoted: an ordinary client's path with a blank
// would add arguments to them, so such a job is refused there, and only there.
TEST(Dispatch, AnOrdinaryClientsBlankStaysOutOfTheSelfSession) {
    job_env env(L"dispatch-blank");
    env.settings().set_dword(L"Transfer Mode", 2);
    const owned::unique_handle filtered = service_tests::filtered_token();
    ASSERT_TRUE(filtered);
    const std::wstring me = service_tests::own_account();
    env.sessions().set_sessions({{1, WTSActive, me}});
    env.state().sessions()[me] = 1;
    const std::wstring ini = env.add_job_ini(L"my job");
    // The spool file sits beside the job ini with ".ini" swapped for ".emf": "...\my job.ini"
    // gives "...\my job.emf", so its path holds the blank as well.
    const std::wstring spool = ini.substr(0, ini.size() - 4) + L".emf";
    const std::wstring message = std::wstring(service_tests::kPrinter) + L";" + ini + L";" + me;
    const std::string refused =
        "processing(): job ini path holds a blank, which the service's "
        "own context does not take from client \"" +
        test_support::to_narrow(me) + "\".";
    // Only the ordinary client with the self session allowed is refused; the same client in its
    // own session and an administrator in the self session both run.
    const struct {
        const char* name;
        HANDLE token;
        DWORD self;
        bool runs;
    } cases[] = {
        {"an ordinary client in the self session", filtered.get(), 1, false},
        {"an ordinary client in its own session", filtered.get(), 0, true},
        {"an administrator in the self session", env.token(), 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::clear_log();
        DeleteFileW(env.record_file().c_str());
        test_support::write_file(spool, "spool data");
        env.settings().set_dword(L"Allow self session", c.self);
        processing(message.c_str(), pipe_client{c.token, false});
        const std::string log = read_log();
        EXPECT_EQ(c.runs, env.records().find("jobdisp.exe") != std::string::npos) << env.records();
        // The spool file stays exactly when the job is refused, as the refusal comes before
        // cleanup.
        EXPECT_EQ(!c.runs, file_exists(spool));
        if (c.runs) {
            EXPECT_EQ(std::string::npos, log.find("message: processing()")) << log;
        } else {
            EXPECT_TRUE(has_error(log, refused, ERROR_BAD_PATHNAME)) << log;
            EXPECT_EQ(1u, test_support::log_view(log).error_count()) << log;
            // The refusal logs one ERROR_BAD_PATHNAME error and cleans no printer.
            EXPECT_TRUE(env.cleaned_printers().empty());
        }
    }
}

// The session table keeps a user's last session after it has ended, and ids
// are reused: a job for bob, whose session 5 now belongs to alice, must not
// run there. A privileged sender (LocalSystem's port-side component in real
// deployments; an administrator stands in for it here, under the same rules)
// is not checked against the session's user, so only the table can tell.
TEST(Dispatch, AJobForAUserWhoseSessionIdWasReusedRunsNowhere) {
    job_env env(L"dispatch-reused");
    env.settings().set_dword(L"Transfer Mode", 2);
    env.settings().set_dword(L"Allow self session", 0);
    fake_sessions::scripted_sessions& sessions = env.sessions();
    // Each set_sessions replaces the scripted session list, and add_session_info records session
    // 5's current user in the table, so bob's entry still points at 5 after alice has taken that
    // id.
    sessions.set_sessions({{1, WTSActive, L"alice"}, {5, WTSActive, L"bob"}});
    add_session_info(env.state().sessions(), 5);        // bob logs on to 5
    sessions.set_sessions({{1, WTSActive, L"alice"}});  // and off again
    sessions.set_sessions({{1, WTSActive, L"alice"}, {5, WTSActive, L"alice"}});
    add_session_info(env.state().sessions(), 5);  // alice logs on to 5
    // The table still names 5 for bob, so only the check of session 5's current user can turn his
    // job away.
    ASSERT_EQ(5u, env.state().sessions()[L"bob"]);
    test_support::clear_log();

    // An administrator's token is sent, so the sender is privileged and is not checked against the
    // session's user.
    processing(env.message(L"bob").c_str(), pipe_client{env.token(), false});
    const std::string log = read_log();
    EXPECT_TRUE(has_message(log, "find_session_id(): session 5 is no longer a session of \"bob\"."))
        << log;
    EXPECT_TRUE(has_error(log, "processing(): failed to find_session_id(\"bob\").",
                          ERROR_INVALID_PARAMETER))
        << log;
    // Refused with ERROR_INVALID_PARAMETER like any unknown user: nothing started, nothing
    // cleaned, the spool file kept.
    EXPECT_TRUE(env.records().empty()) << env.records();
    EXPECT_TRUE(env.cleaned_printers().empty());
    EXPECT_TRUE(file_exists(env.spool_file()));

    // Back in a session of his own, bob's job runs again.
    sessions.set_sessions(
        {{1, WTSActive, L"alice"}, {5, WTSActive, L"alice"}, {7, WTSActive, L"bob"}});
    add_session_info(env.state().sessions(), 7);
    test_support::clear_log();
    processing(env.message(L"bob").c_str(), pipe_client{env.token(), false});
    EXPECT_NE(std::string::npos, env.records().find("jobdisp.exe")) << read_log();
    EXPECT_FALSE(file_exists(env.spool_file()));
}

// Between the terminate event and the pipe server's stop a work thread can
// still take a queued message: that job must start and delete nothing.
TEST(Dispatch, AJobTakenAfterTheTerminateEventStartsNothing) {
    job_env env(L"dispatch-stopping");
    // The terminate event is set before the job is taken.
    SetEvent(terminate_event());
    processing(env.message().c_str(), pipe_client{env.token(), false});
    const std::string log = read_log();
    // A dropped job is logged exactly once and counts as no error.
    EXPECT_EQ(1u, test_support::count_log_messages(
                      log, "processing(): the service is stopping; the job is dropped."))
        << log;
    EXPECT_EQ(0u, test_support::log_view(log).error_count()) << log;
    EXPECT_TRUE(env.records().empty()) << env.records();
    EXPECT_TRUE(env.cleaned_printers().empty());
    EXPECT_TRUE(file_exists(env.spool_file()));
}

}  // namespace
