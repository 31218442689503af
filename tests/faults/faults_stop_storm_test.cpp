// A hundred stops of the real service, each with eight jobs in their converter
// stage whose programs (progress window and converter) end at random moments
// up to 5 s after the stop's terminate event: some while the stop is under
// way, most after it.
// Every stop must reach stopped within the pipe thread's grace time, without
// waiting for the programs; the service process and every program must end;
// and the log must hold no error but those every job of this set-up writes
// (no per-user settings, no spooler printer) and the converter stage's own
// for each released job. The moments come from a seed that the test prints;
// STOP_STORM_SEED=<n> replays them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "common/owned.h"
#include "host/agent_host.h"
#include "support/support.h"

namespace {

using reliability::agent_host;
using test_support::read_log;

const wchar_t kPrinter[] = L"Stop Storm";
constexpr int kStops = 100;
constexpr int kJobsInFlight = 8;
constexpr DWORD kProgramEndSpreadMs = 5000;
// The pipe thread's 2000 ms, and what Wine's service manager needs on a
// loaded machine to pass the stopped report on. A loaded machine may stretch
// a few stops further, never to where a stop that waited for the programs
// (most rounds, with eight of them ending up to 5 s late) would fall.
constexpr DWORD kStopBoundMs = 2000 + 1500;
constexpr int kSlowStopsAllowed = 3;
constexpr DWORD kSlowStopBoundMs = 2000 + 4000;
const char kConverterCutShort[] = "processing(): failed to exec_converter().";
// Wine has no user hives and the printer is not in the spooler: every job
// falls back to the machine-wide settings and finds no queue to clean. An
// entry matches when its message starts with one of these.
const char* const kExpectedErrors[] = {
    kConverterCutShort,
    "reg_read_records(): failed to RegOpenKeyEx(\"HKEY_USERS:",  // the user's copy of the settings
    "read_reg_settings(): failed to get settings via registry keys.",
    "cleanup_print_jobs(): failed to OpenPrinter().",
};
// Under load Wine's CreateProcess now and then fails with an internal error;
// the service logs it and goes on with the job, as it must. Only with that
// code are these entries Wine's.
constexpr int kWineStartFailure = 1359;  // ERROR_INTERNAL_ERROR
const char kConverterNotStarted[] = "exec_converter(): failed to exec_user_app().";
const char kProgressNotStarted[] = "processing(): failed to exec_progress().";
const char* const kWineStartErrors[] = {
    "exec_user_app(): failed to CreateProcessAsUser().",
    kConverterNotStarted,
    "exec_progress(): failed to exec_user_app().",
    kProgressNotStarted,
};
constexpr int kWineStartFailuresAllowed = 5;

bool starts_with_one_of(const std::string& text, const char* const* first,
                        const char* const* last) {
    return std::any_of(first, last,
                       [&](const char* e) { return text.compare(0, strlen(e), e) == 0; });
}

// Jobs whose programs Wine failed to start, so far. A job whose progress
// window did not start ends there and never reaches its converter.
struct not_started {
    size_t converters = 0;
    size_t progress_windows = 0;
    size_t jobs() const { return converters + progress_windows; }
};

not_started programs_not_started(const std::string& log) {
    not_started count;
    const test_support::log_view view(log);
    for (const test_support::log_entry& entry : view.entries()) {
        if (entry.code != kWineStartFailure) continue;
        if (entry.message == kConverterNotStarted) ++count.converters;
        if (entry.message == kProgressNotStarted) ++count.progress_windows;
    }
    return count;
}

const char kTerminateEvent[] = "driver_serv_proc(): terminate event happened.";

// How far the log reaches now.
unsigned long long log_size() {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(test_support::kLogPath, GetFileExInfoStandard, &data)) return 0;
    return (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Whether the service has logged a terminate event after byte `from` of the
// log; read while the jobs log their ends, so only the new part is read.
bool terminate_logged_after(unsigned long long from) {
    return test_support::read_file_from(test_support::kLogPath, from).find(kTerminateEvent) !=
           std::string::npos;
}

// A recorded pid names the program only while it runs: once a program has
// ended, Wine gives its number to a later process, which may be the service
// itself. So a process is ended only when it runs one of the installed
// programs; the handle is null otherwise.
owned::unique_handle open_installed_program(DWORD pid, const std::wstring& install_dir) {
    owned::unique_handle process(OpenProcess(
        SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    wchar_t image[1024] = L"";
    DWORD units = sizeof image / sizeof image[0];
    const std::wstring folder = install_dir + L"\\";
    if (!process || !QueryFullProcessImageNameW(process.get(), 0, image, &units) ||
        _wcsnicmp(image, folder.c_str(), folder.size()) != 0) {
        std::printf("pid %lu is no program of this run any more (%ls); left alone\n",
                    static_cast<unsigned long>(pid), image);
        process.reset();
    }
    return process;
}

// For a stop that failed: whether the service process still runs or how it
// ended (a crash shows as an exception code), and what it logged last.
std::string stop_failure_report(HANDLE service_process, unsigned long long log_from) {
    char fate[96] = "the service process still runs";
    if (WaitForSingleObject(service_process, 0) != WAIT_TIMEOUT) {
        DWORD code = 0;
        GetExitCodeProcess(service_process, &code);
        std::snprintf(fate, sizeof fate, "the service process ended with code 0x%08lx",
                      static_cast<unsigned long>(code));
    }
    return std::string(fate) + "; its log since the stop began:\n" +
           test_support::read_file_from(test_support::kLogPath, log_from);
}

// The process ids in a stand-in's record file.
std::vector<DWORD> recorded_pids(const std::wstring& record) {
    std::vector<DWORD> pids;
    for (const test_support::standin_start& start : test_support::read_standin_records(record)) {
        pids.push_back(start.pid);
    }
    return pids;
}

// Ends each process at its own moment after a start that `begun` tells (the
// stop's terminate event); runs on a thread of its own, so that the programs
// end while the stop is under way and after it.
class scattered_ends {
public:
    struct end_at {
        DWORD after_ms;
        owned::unique_handle process;
    };

    ~scattered_ends() { finish(); }

    void add(std::vector<end_at> ends, std::function<bool()> begun) {
        finish();
        std::sort(ends.begin(), ends.end(),
                  [](const end_at& a, const end_at& b) { return a.after_ms < b.after_ms; });
        ends_ = std::move(ends);
        begun_ = std::move(begun);
        thread_.reset(CreateThread(nullptr, 0, &scattered_ends::run, this, 0, nullptr));
    }

    // Waits until every process of the last round was ended and has gone;
    // returns how many are still there.
    int finish() {
        int left = 0;
        if (thread_) WaitForSingleObject(thread_.get(), INFINITE);
        thread_.reset();
        for (const end_at& end : ends_) {
            if (WaitForSingleObject(end.process.get(), 10000) != WAIT_OBJECT_0) ++left;
        }
        ends_.clear();
        return left;
    }

private:
    static DWORD WINAPI run(void* context) {
        scattered_ends& self = *static_cast<scattered_ends*>(context);
        // A start that never comes still ends the programs, late.
        reliability::eventually(self.begun_, 15000);
        const ULONGLONG start = GetTickCount64();
        for (const end_at& end : self.ends_) {
            const ULONGLONG due = start + end.after_ms;
            const ULONGLONG now = GetTickCount64();
            if (due > now) Sleep(static_cast<DWORD>(due - now));
            TerminateProcess(end.process.get(), 0);
        }
        return 0;
    }

    std::vector<end_at> ends_;
    std::function<bool()> begun_;
    owned::unique_handle thread_;
};

std::vector<std::string> unexpected_errors(const std::string& log) {
    std::vector<std::string> found;
    const test_support::log_view view(log);
    for (const test_support::log_entry& entry : view.entries()) {
        if (entry.kind != test_support::log_entry::kind_t::error) continue;
        const std::string& text = entry.message;
        const bool expected =
            starts_with_one_of(text, std::begin(kExpectedErrors), std::end(kExpectedErrors)) ||
            (entry.code == kWineStartFailure &&
             starts_with_one_of(text, std::begin(kWineStartErrors), std::end(kWineStartErrors)));
        if (!expected) found.push_back(text);
    }
    return found;
}

TEST(StopStorm, HundredStopsWithEightJobsEndingAtRandom) {
    const unsigned seed = test_support::seed_from_environment(
        L"STOP_STORM_SEED", static_cast<unsigned>(GetTickCount64()));
    std::printf("STOP_STORM_SEED=%u\n", seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<DWORD> end_after(0, kProgramEndSpreadMs);

    const test_support::scratch_dir folder(L"stop-storm");
    agent_host agent(folder.path());
    agent.add_printer(kPrinter, L"TavirelStopStorm");
    test_support::clear_log();
    const std::wstring progress_record = folder.path() + L"\\progress-starts.txt";

    scattered_ends ends;
    std::set<DWORD> seen_progress;
    int wine_start_failures = 0;
    ULONGLONG slowest_stop = 0;
    int slow_stops = 0;
    for (int round = 0; round < kStops; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(agent.start()) << read_log();
        std::vector<std::wstring> jobs;
        // Two users: one user's jobs alone hold at most half of the pool.
        for (int i = 0; i < kJobsInFlight; ++i) {
            jobs.push_back(agent.make_job(L"r" + std::to_wstring(round) + L"-" + std::to_wstring(i),
                                          "[converter]\r\nDelayMs=600000\r\n"));
            ASSERT_TRUE(reliability::send_message(std::wstring(kPrinter) + L";" + jobs.back() +
                                                  L";" + (i % 2 ? L"bob" : L"alice")));
        }
        // Every job's converter records its pid, or Wine failed to start one
        // of the job's programs.
        const not_started before = programs_not_started(read_log());
        not_started now = before;
        std::vector<DWORD> pids;
        ASSERT_TRUE(reliability::eventually([&] {
            pids.clear();
            for (const std::wstring& ini : jobs) {
                const std::vector<DWORD> recorded = recorded_pids(ini + L".converter.txt");
                if (!recorded.empty()) pids.push_back(recorded.front());
            }
            if (pids.size() == jobs.size()) return true;
            now = programs_not_started(read_log());
            return pids.size() + now.jobs() - before.jobs() == jobs.size();
        })) << pids.size()
            << " converters recorded; log:\n"
            << read_log();
        wine_start_failures += static_cast<int>(now.jobs() - before.jobs());
        ASSERT_LE(wine_start_failures, kWineStartFailuresAllowed);
        for (DWORD pid : recorded_pids(progress_record)) {
            if (seen_progress.insert(pid).second) pids.push_back(pid);
        }
        const owned::unique_handle agent_process(
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, agent.pid()));
        ASSERT_TRUE(agent_process);

        // The last round's programs are gone before this round's are scheduled.
        EXPECT_EQ(0, ends.finish());
        std::vector<scattered_ends::end_at> round_ends;
        for (DWORD pid : pids) {
            owned::unique_handle process = open_installed_program(pid, agent.install_dir());
            if (process) round_ends.push_back({end_after(random), std::move(process)});
        }
        const unsigned long long log_before = log_size();
        ends.add(std::move(round_ends),
                 [log_before] { return terminate_logged_after(log_before); });
        const ULONGLONG stop_at = GetTickCount64();
        ASSERT_TRUE(agent.stop()) << stop_failure_report(agent_process.get(), log_before);
        ASSERT_TRUE(agent.wait_for(SERVICE_STOPPED, 15000))
            << stop_failure_report(agent_process.get(), log_before);
        const ULONGLONG took = GetTickCount64() - stop_at;
        slowest_stop = std::max(slowest_stop, took);
        if (took > kStopBoundMs) ++slow_stops;
        EXPECT_LE(took, kSlowStopBoundMs);
        EXPECT_EQ(0u, agent.exit_code());
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0),
                  WaitForSingleObject(agent_process.get(), 15000));
        DWORD process_exit = STILL_ACTIVE;
        GetExitCodeProcess(agent_process.get(), &process_exit);
        EXPECT_EQ(0u, process_exit) << "the service process did not end by returning";
    }
    EXPECT_EQ(0, ends.finish());
    agent.end_job_programs();
    std::printf(
        "slowest stop: %llu ms, over %lu ms: %d, "
        "jobs whose programs Wine did not start: %d\n",
        slowest_stop, static_cast<unsigned long>(kStopBoundMs), slow_stops, wine_start_failures);
    EXPECT_LE(slow_stops, kSlowStopsAllowed);

    const std::string log = read_log();
    EXPECT_EQ(static_cast<size_t>(kStops), test_support::count_log_messages(log, kTerminateEvent));
    // Every job was in its converter stage when its stop came, but those
    // whose progress window Wine did not start.
    EXPECT_EQ(
        static_cast<size_t>(kStops * kJobsInFlight) - programs_not_started(log).progress_windows,
        test_support::count_log_messages(log, kConverterCutShort));
    const std::vector<std::string> unexpected = unexpected_errors(log);
    EXPECT_TRUE(unexpected.empty())
        << unexpected.size() << " unexpected, first: " << unexpected.front();
}

}  // namespace
