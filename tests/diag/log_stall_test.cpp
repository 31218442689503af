// The log's file may be kept from us by another process for as long as it
// likes (an opportunistic lock whose break is never acknowledged, a write that
// never completes). Wine has no opportunistic locks, so the file here is the
// write end of a pipe that nobody reads until the test lets it go.
#define LOG_MODULE "..\\src\\pipe_srv"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "common/owned.h"
#include "diag/log.h"
#include "diag/log_file.h"
#include "diag/log_queue.h"
#include "support/support.h"

using namespace test_support;

namespace {

owned::unique_handle stalled_pipe;

HANDLE open_stalled_pipe() {
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), stalled_pipe.get(), GetCurrentProcess(), &copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
        return INVALID_HANDLE_VALUE;
    }
    return copy;
}

std::string time_text(const SYSTEMTIME& t) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[32];
    snprintf(text, sizeof text, "%s %02u %02u:%02u:%02u %u", kMonths[t.wMonth - 1],
             unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond},
             unsigned{t.wYear});
    return text;
}

size_t lost_entries(const log_view& view) {
    static const std::string kHead = "log_write_proc(): ";
    size_t lost = 0;
    for (const log_entry& entry : view.entries()) {
        if (entry.message.compare(0, kHead.size(), kHead) == 0) {
            lost += std::stoul(entry.message.substr(kHead.size()));
        }
    }
    return lost;
}

// A filler larger than any pipe buffer, written first: every write of the
// log waits behind it until the pipe is read.
char filler[64 * 1024];

DWORD WINAPI write_filler(void*) {
    DWORD written = 0;
    WriteFile(stalled_pipe.get(), filler, sizeof filler, &written, nullptr);
    return 0;
}

// Reads the pipe to its end, and says when the marker has come.
struct pipe_reading {
    owned::unique_handle reader;
    owned::unique_handle marker_seen;
    std::string got;
};

DWORD WINAPI read_to_end(void* context) {
    pipe_reading& reading = *static_cast<pipe_reading*>(context);
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(reading.reader.get(), buffer, sizeof buffer, &read, nullptr) && read != 0) {
        reading.got.append(buffer, read);
        if (reading.got.find("message: stall(): after.") != std::string::npos) {
            SetEvent(reading.marker_seen.get());
        }
    }
    return 0;
}

}  // namespace

// Every thread that logs while the file's writes never complete returns
// within the bound; entries keep their order and the time they were made;
// those the queue could not hold are counted, and once the file takes writes
// again the queued entries and the count follow.
TEST(LogStall, WriteThatNeverCompletesHoldsNoCaller) {
    pipe_reading reading;
    reading.marker_seen.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(CreatePipe(reading.reader.put(), stalled_pipe.put(), nullptr, 1));
    std::fill(filler, filler + sizeof filler, '#');
    const owned::unique_handle filling(CreateThread(nullptr, 0, write_filler, nullptr, 0, nullptr));
    ASSERT_NE(filling.get(), nullptr);
    ASSERT_EQ(WaitForSingleObject(filling.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));
    // Back to the real file on every path, so later tests are not fed to the pipe.
    struct seam_scope {
        const diag::log_file_api_table previous = diag::set_log_file_api({open_stalled_pipe});
        ~seam_scope() { diag::set_log_file_api(previous); }
    } seam;

    // Without a bound on the callers' wait they would wait for ever: after
    // kUnboundedMs the pipe is broken to let them go.
    constexpr DWORD kUnboundedMs = 10000;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 4000;  // more than the queue holds
    const owned::unique_handle logged(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const owned::unique_handle first_made(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<ULONGLONG> slowest{0};
    std::atomic<int> remaining{kThreads};
    SYSTEMTIME made_before, made_after;
    run_threads(kThreads + 1, [&](int index) {
        if (index == kThreads) {
            if (WaitForSingleObject(logged.get(), kUnboundedMs) != WAIT_OBJECT_0) {
                reading.reader.reset();
            }
            return;
        }
        if (index == 0) {
            GetLocalTime(&made_before);
            LOG_ERROR_CODE(7, "stall(): first.");
            GetLocalTime(&made_after);
            SetEvent(first_made.get());
            Sleep(2500);  // so that a time taken when written would differ
        } else {
            WaitForSingleObject(first_made.get(), INFINITE);
        }
        for (int i = 0; i < kPerThread; ++i) {
            const ULONGLONG start = GetTickCount64();
            LOG_ERROR_CODE(i, L"stall(): thread%d entry %d.", index, i);
            const ULONGLONG took = GetTickCount64() - start;
            ULONGLONG seen = slowest.load();
            while (took > seen && !slowest.compare_exchange_weak(seen, took)) {}
        }
        if (--remaining == 0) SetEvent(logged.get());
    });
    ASSERT_NE(reading.reader.get(), nullptr) << "the callers waited for the file";
    // About 20 ms each; this limit only tells a bounded wait from an
    // unbounded one on a loaded machine.
    EXPECT_LT(slowest.load(), 1000u);

    // The file takes writes again: the marker is made until it is written
    // (while the writer is still stalled it may be counted instead).
    const owned::unique_handle reader_thread(
        CreateThread(nullptr, 0, read_to_end, &reading, 0, nullptr));
    ASSERT_NE(reader_thread.get(), nullptr);
    size_t markers = 0;
    do {
        LOG_WARNING("stall(): after.");
        ++markers;
    } while (WaitForSingleObject(reading.marker_seen.get(), 200) == WAIT_TIMEOUT && markers < 150);
    diag::set_log_file_api(seam.previous);
    // The reader sees the pipe's end once the last write handle is gone.
    stalled_pipe.reset();
    EXPECT_EQ(WaitForSingleObject(reader_thread.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    WaitForSingleObject(filling.get(), 30000);

    ASSERT_GE(reading.got.size(), sizeof filler);
    EXPECT_EQ(reading.got.find_first_not_of('#'), sizeof filler);
    const log_view view(reading.got.substr(sizeof filler));
    ASSERT_FALSE(view.entries().empty());

    const log_entry& first = view.entries().front();
    EXPECT_EQ(first.message, "stall(): first.");
    EXPECT_TRUE(first.time.substr(4) == time_text(made_before) ||
                first.time.substr(4) == time_text(made_after))
        << first.time << " made at " << time_text(made_before);

    int next[kThreads] = {};
    size_t written = 0;
    bool ordered = true;
    for (const log_entry& entry : view.entries()) {
        int thread = 0, index = 0;
        if (sscanf(entry.message.c_str(), "stall(): thread%d entry %d.", &thread, &index) != 2) {
            continue;
        }
        ordered = ordered && thread >= 0 && thread < kThreads && index >= next[thread];
        if (thread >= 0 && thread < kThreads) next[thread] = index + 1;
        ++written;
    }
    EXPECT_TRUE(ordered) << "entries out of order";
    const size_t lost = lost_entries(view);
    EXPECT_GT(lost, 0u) << "more than the queue holds was made";
    EXPECT_EQ(1 + written + view.count("stall(): after.") + lost,
              1 + static_cast<size_t>(kThreads * kPerThread) + markers);
    EXPECT_GE(view.count("stall(): after."), 1u);
}
