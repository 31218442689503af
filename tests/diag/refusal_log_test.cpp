#include "diag/refusal_log.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "diag/log_queue.h"
#include "support/support.h"

using namespace test_support;

namespace {

using diag::kRefusalEntriesPerMinute;
using diag::kRefusalMinuteMs;

// Every summary the table holds, by client, at `now` (all of them when `all`).
std::map<std::wstring, unsigned long> summaries(diag::refusal_table& table, ULONGLONG now,
                                                bool all) {
    std::map<std::wstring, unsigned long> taken;
    diag::refusal_table::summary s;
    while (table.take_summary(now, all, s)) taken[s.client] += s.count;
    return taken;
}

}  // namespace

// Each client has its own bound per minute; beyond it refusals are counted,
// and the count falls due when the client's minute is over.
TEST(RefusalTable, BoundPerClientAndMinute) {
    static diag::refusal_table table;
    const ULONGLONG t0 = 1000000;
    unsigned admitted_a = 0, admitted_b = 0;
    const unsigned made = kRefusalEntriesPerMinute + 15;
    for (unsigned i = 0; i < made; ++i) {
        admitted_a += table.admit(L"S-1-5-21-1-1001", t0 + i * 100);
        if (i < 3) admitted_b += table.admit(L"S-1-5-21-1-1002", t0 + i * 100);
    }
    EXPECT_EQ(admitted_a, kRefusalEntriesPerMinute);
    EXPECT_EQ(admitted_b, 3u);
    EXPECT_EQ(table.next_due(), t0 + kRefusalMinuteMs);
    EXPECT_TRUE(summaries(table, t0 + kRefusalMinuteMs - 1, false).empty());

    const auto due = summaries(table, t0 + kRefusalMinuteMs, false);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due.at(L"S-1-5-21-1-1001"), 15u);
    EXPECT_EQ(table.next_due(), 0u);

    // A new minute, a new bound; the count of one not yet summed up stays.
    const ULONGLONG t1 = t0 + kRefusalMinuteMs + 5;
    unsigned admitted = 0;
    for (unsigned i = 0; i < kRefusalEntriesPerMinute + 4; ++i) {
        admitted += table.admit(L"S-1-5-21-1-1001", t1);
    }
    EXPECT_EQ(admitted, kRefusalEntriesPerMinute);
    for (unsigned i = 0; i < kRefusalEntriesPerMinute + 2; ++i) table.admit(nullptr, t1);
    const auto rest = summaries(table, t1, true);
    EXPECT_EQ(rest.at(L"S-1-5-21-1-1001"), 4u);
    EXPECT_EQ(rest.at(L"(unnamed)"), 2u);
}

// A flood of distinct client names fills a fixed table; clients beyond it
// share one bound and one count, and not a refusal goes unaccounted.
TEST(RefusalTable, FloodOfNamesIsBoundedAndFullyCounted) {
    static diag::refusal_table table;
    constexpr unsigned kNames = 20000;
    const ULONGLONG t0 = 5000000;
    unsigned admitted = 0;
    for (unsigned i = 0; i < kNames; ++i) {
        admitted += table.admit((L"S-1-5-21-9-" + std::to_wstring(i)).c_str(), t0 + i);
    }
    EXPECT_EQ(admitted, diag::kRefusalClients + kRefusalEntriesPerMinute);
    unsigned long counted = 0;
    for (const auto& s : summaries(table, t0 + kNames + kRefusalMinuteMs, false)) {
        counted += s.second;
    }
    EXPECT_EQ(admitted + counted, kNames);

    // Once their minutes are over, the slots serve new clients one by one.
    EXPECT_TRUE(table.admit(L"S-1-5-21-9-new", t0 + kNames + kRefusalMinuteMs));
    EXPECT_TRUE(table.admit(L"S-1-5-21-9-new", t0 + kNames + kRefusalMinuteMs));
}

// A program that refuses many jobs and ends at once: each client's first
// refusals have their entries, the rest are summed up in one entry each
// (written at the program's end at the latest), and the code stays set.
TEST(RefusalLog, RefusalsBeyondTheBoundAreSummedUp) {
    clear_log();
    constexpr int kCount = kRefusalEntriesPerMinute + 30;
    ASSERT_EQ(run_process(L"\"" + beside_exe(L"refusal_writer.exe") + L"\" " +
                          std::to_wstring(kCount) + L" S-1-5-21-7-1001 \"S-1-5-21-7-1002\r\nx\""),
              0);
    const log_view view = log_view::read();
    EXPECT_EQ(view.count_starting("processing(): job "), 2 * kRefusalEntriesPerMinute)
        << read_log();
    EXPECT_EQ(view.count_errors("processing(): job 0 of \"S-1-5-21-7-1001\" refused.", 5), 1u);
    const std::string more = std::to_string(kCount - kRefusalEntriesPerMinute);
    EXPECT_EQ(view.count("admit_refusal_entry(): " + more +
                         " more refused jobs of client \"S-1-5-21-7-1001\" within a minute were "
                         "counted, not logged one by one."),
              1u)
        << read_log();
    EXPECT_EQ(view.count("admit_refusal_entry(): " + more +
                         " more refused jobs of client \"S-1-5-21-7-1002\\r\\nx\" within a "
                         "minute were counted, not logged one by one."),
              1u)
        << read_log();
}

// The writer wakes for a task that falls due, with no entry to write.
TEST(LogQueue, ScheduledTaskRunsWhenDue) {
    static HANDLE ran = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static ULONGLONG due = 0;
    static ULONGLONG ran_at = 0;
    due = GetTickCount64() + 200;
    diag::schedule_task(
        [](bool at_exit) {
            if (at_exit) return;
            ran_at = GetTickCount64();
            SetEvent(ran);
        },
        due);
    ASSERT_EQ(WaitForSingleObject(ran, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_GE(ran_at, due);
}
