// One user against everyone else, through the installed service: that user's
// jobs that never end, a flood of that user's messages behind them, and a
// dozen connections of one user that never write. Another user's job still
// goes through each time.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/pipe_srv/pipe_srv.h"
#include "host/agent_host.h"
#include "jobsend/pipe_client.h"
#include "support/support.h"

namespace {

using reliability::agent_host;
using test_support::file_exists;
using test_support::read_log;

const wchar_t kPrinter[] = L"Availability";
const std::string kNeverEnds = "[converter]\r\nDelayMs=600000\r\n";
const std::string kReadFailed = "pipe_srv_read_pipe_proc(): failed to ReadFile().";

class Availability : public ::testing::Test {
protected:
    Availability() : folder_(L"faults-availability"), agent_(folder_.path()) {
        agent_.add_printer(kPrinter, L"TavirelAvailability");
    }

    void start() {
        test_support::clear_log();
        ASSERT_TRUE(agent_.start()) << read_log();
        ASSERT_TRUE(agent_.warm_up(kPrinter)) << read_log();
        start_log_ = read_log();
        test_support::clear_log();
    }

    std::wstring send_job(const std::wstring& name, const wchar_t* user,
                          const std::string& sections = "") {
        const std::wstring ini = agent_.make_job(name, sections);
        EXPECT_TRUE(reliability::send_message(std::wstring(kPrinter) + L";" + ini + L";" + user));
        return ini;
    }

    bool cleaned_up(const std::wstring& ini) {
        return reliability::eventually([&] { return !file_exists(agent_host::spool_of(ini)); });
    }

    static bool converter_started(const std::wstring& ini) {
        return file_exists(ini + L".converter.txt");
    }

    // Eight jobs of one user whose converters never end: the user's bound of
    // them run, the rest wait in the queue.
    std::vector<std::wstring> hang_jobs_of(const wchar_t* user) {
        std::vector<std::wstring> hung;
        for (int i = 0; i < 8; ++i)
            hung.push_back(send_job(L"hung" + std::to_wstring(i), user, kNeverEnds));
        const size_t bound = pipe_limits::kDefaultJobsPerUser;
        EXPECT_TRUE(reliability::eventually([&] {
            size_t started = 0;
            for (const std::wstring& ini : hung) started += converter_started(ini) ? 1 : 0;
            return started == bound;
        })) << read_log();
        return hung;
    }

    test_support::scratch_dir folder_;
    agent_host agent_;
    std::string start_log_;  // up to the end of the warm-up
};

const std::string kDefaultBound =
    "driver_serv_proc(): \"Jobs per user\" is missing or not from 1 to 8; one user's jobs hold "
    "at most 4 work threads.";

TEST_F(Availability, NeverEndingJobsOfOneUserLeaveOtherUsersThreads) {
    start();
    const std::vector<std::wstring> hung = hang_jobs_of(L"alice");
    const std::wstring other = send_job(L"other", L"bob");
    EXPECT_TRUE(cleaned_up(other)) << read_log();
    // Alice's jobs beyond her bound still wait; her bound holds.
    size_t started = 0;
    for (const std::wstring& ini : hung) started += converter_started(ini) ? 1 : 0;
    EXPECT_EQ(started, pipe_limits::kDefaultJobsPerUser);
    // A missing "Jobs per user" gives the default with one warning.
    EXPECT_EQ(test_support::count_log_messages(start_log_, kDefaultBound), 1u) << start_log_;
}

TEST_F(Availability, ConfiguredJobsPerUserIsTheBound) {
    ASSERT_TRUE(agent_.config().set_dword(L"Jobs per user", 2));
    start();
    std::vector<std::wstring> hung;
    for (int i = 0; i < 4; ++i)
        hung.push_back(send_job(L"two" + std::to_wstring(i), L"carol", kNeverEnds));
    ASSERT_TRUE(reliability::eventually([&] {
        return converter_started(hung[0]) && converter_started(hung[1]);
    })) << read_log();
    const std::wstring other = send_job(L"other", L"bob");
    EXPECT_TRUE(cleaned_up(other)) << read_log();
    EXPECT_FALSE(converter_started(hung[2]));
    EXPECT_FALSE(converter_started(hung[3]));
    EXPECT_EQ(test_support::count_log_messages(start_log_, kDefaultBound), 0u) << start_log_;
}

// The documented cost of a flood: one sender's share of the queue, 256
// messages and 1 MB, over what the service held before it.
TEST_F(Availability, FloodOfOneUserStaysWithinItsShare) {
    start();
    const std::vector<std::wstring> hung = hang_jobs_of(L"alice");
    reliability::process_figures before;
    ASSERT_TRUE(agent_.figures(before));
    std::wstring flood = std::wstring(kPrinter) + L";c:\\tmp\\flood\\";
    flood.append(4096 - 3 - flood.size() - 6, L'x');
    flood += L".;alice";
    ASSERT_LE(flood.size() * sizeof(wchar_t), 8192u);
    size_t sent = 0;
    for (int i = 0; i < 20000; ++i) {
        if (reliability::send_bytes(flood.data(), static_cast<DWORD>(flood.size() * 2))) ++sent;
    }
    EXPECT_EQ(sent, 20000u);
    const std::wstring other = send_job(L"other", L"bob");
    EXPECT_TRUE(cleaned_up(other)) << read_log().substr(0, 4000);
    reliability::process_figures after;
    ASSERT_TRUE(agent_.figures(after));
    std::printf("flood of %u messages: %s\n", static_cast<unsigned>(sent),
                reliability::describe(before, after).c_str());
    EXPECT_LE(after.handles,
              before.handles + pipe_limits::kSenderMessages + reliability::kSlackHandles)
        << reliability::describe(before, after);
    EXPECT_LE(after.private_bytes,
              before.private_bytes + pipe_limits::kSenderBytes + reliability::kSlackPrivateBytes)
        << reliability::describe(before, after);
    EXPECT_GT(test_support::log_view::read().count_errors(
                  "pipe_srv_read_pipe_proc(): message refused: its sender's share of the queue is "
                  "full.",
                  ERROR_NOT_ENOUGH_QUOTA),
              0u);
}

TEST_F(Availability, TwelveSilentConnectionsLeaveTheProducerThrough) {
    start();
    std::vector<owned::unique_file> silent(12);
    for (owned::unique_file& client : silent) {
        ASSERT_EQ(job_pipe::open(10000, client), job_pipe::send_result::sent);
    }
    const std::wstring ini = send_job(L"after-silence", L"bob");
    ASSERT_TRUE(reliability::eventually([&] { return converter_started(ini); }, 20000))
        << read_log();
    // Read while every silent client still held its instance: the job's
    // first step comes before the first silent client was dropped.
    const std::string log = read_log();
    const size_t job_began = log.find("processing()");
    ASSERT_NE(job_began, std::string::npos) << log;
    EXPECT_LT(job_began, log.find(kReadFailed)) << log;
    EXPECT_TRUE(cleaned_up(ini)) << read_log();
    // Each is dropped at its own time limit.
    EXPECT_TRUE(reliability::eventually([&] {
        return test_support::log_view::read().count_errors(kReadFailed, ERROR_TIMEOUT) ==
               silent.size();
    })) << read_log();
}

}  // namespace
