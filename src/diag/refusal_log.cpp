#include "diag/refusal_log.h"

#include <cstring>
#include <cwchar>

#include "common/last_error.h"
#include "common/lock.h"
#include "diag/log_format.h"
#include "diag/log_queue.h"

namespace diag {

namespace {

constexpr wchar_t kUnnamedClient[] = L"(unnamed)";
constexpr wchar_t kOtherClients[] = L"(other clients)";

bool same_client(const wchar_t* a, const wchar_t* b) {
    return wcsncmp(a, b, kRefusalClientUnits - 1) == 0;
}

bool minute_over(ULONGLONG start, ULONGLONG now_ms) { return now_ms - start >= kRefusalMinuteMs; }

}  // namespace

refusal_table::window* refusal_table::find(const wchar_t* client, ULONGLONG now_ms) {
    window* free_slot = nullptr;
    for (window& w : windows_) {
        if (w.used && same_client(w.client, client)) return &w;
        // A slot whose minute is over and summed up serves another client.
        if (!free_slot && (!w.used || (w.counted == 0 && minute_over(w.start, now_ms)))) {
            free_slot = &w;
        }
    }
    if (!free_slot) return &others_;
    *free_slot = window{};
    wcsncpy_s(free_slot->client, kRefusalClientUnits, client, _TRUNCATE);
    free_slot->start = now_ms;
    free_slot->used = true;
    return free_slot;
}

std::array<refusal_table::window*, kRefusalClients + 1> refusal_table::slots() {
    std::array<window*, kRefusalClients + 1> all;
    for (size_t i = 0; i < kRefusalClients; ++i) all[i] = &windows_[i];
    all[kRefusalClients] = &others_;
    return all;
}

bool refusal_table::admit(const wchar_t* client, ULONGLONG now_ms) {
    window& w = *find(client ? client : kUnnamedClient, now_ms);
    if (!w.used) {
        wcsncpy_s(w.client, kRefusalClientUnits, kOtherClients, _TRUNCATE);
        w.used = true;
        w.start = now_ms;
    }
    // A new minute; a count not yet summed up stays and joins the next summary.
    if (minute_over(w.start, now_ms)) {
        w.start = now_ms;
        w.logged = 0;
    }
    if (w.logged < kRefusalEntriesPerMinute) {
        ++w.logged;
        return true;
    }
    ++w.counted;
    return false;
}

bool refusal_table::take_summary(ULONGLONG now_ms, bool all, summary& out) {
    for (window* slot : slots()) {
        if (!slot->used || slot->counted == 0 || (!all && !minute_over(slot->start, now_ms))) {
            continue;
        }
        memcpy(out.client, slot->client, sizeof out.client);
        out.count = slot->counted;
        slot->counted = 0;
        return true;
    }
    return false;
}

ULONGLONG refusal_table::next_due() const {
    ULONGLONG due = 0;
    const auto consider = [&due](const window& slot) {
        if (!slot.used || slot.counted == 0) return;
        const ULONGLONG at = slot.start + kRefusalMinuteMs;
        if (due == 0 || at < due) due = at;
    };
    for (const window& slot : windows_) consider(slot);
    consider(others_);
    return due;
}

namespace {

// A kernel mutex, made at load: a thread cut off inside abandons it, and the
// next one holds it like any other, as the log's queue does.
const HANDLE table_mutex = CreateMutexW(nullptr, FALSE, nullptr);
constexpr DWORD kTableBoundMs = 20;
refusal_table table;

void write_summary(const refusal_table::summary& summary) {
    wchar_t message[kLogWideMessageUnits];
    _snwprintf_s(message, kLogWideMessageUnits, _TRUNCATE,
                 L"admit_refusal_entry(): %lu more refused jobs of client \"%ls\" within a "
                 L"minute were counted, not logged one by one.",
                 summary.count, summary.client);
    SYSTEMTIME now;
    GetLocalTime(&now);
    entry_buffer entry;
    format_entry(entry, entry_kind::warning, "..\\src\\diag", __LINE__, now, message, 0);
    // Queued ahead of whatever the caller logs next, without a wait of its own.
    queue_entry(entry, entry_wait::none);
}

void write_summaries(bool all);

void summary_task(bool at_exit) { write_summaries(at_exit); }

// Writes the summaries that fall due (all of them at the program's end) and
// has the log's writer wake for the next one, so a client that goes quiet
// still gets its summary.
void write_summaries(bool all) {
    ULONGLONG due = 0;
    for (;;) {
        refusal_table::summary summary;
        {
            const owned::mutex_scope hold(table_mutex, kTableBoundMs);
            if (!hold.owns()) return;
            if (!table.take_summary(GetTickCount64(), all, summary)) {
                due = table.next_due();
                break;
            }
        }
        write_summary(summary);
    }
    if (due != 0) schedule_task(summary_task, due);
}

}  // namespace

bool admit_refusal_entry(const wchar_t* client) {
    const owned::last_error_keeper keep;
    write_summaries(false);
    bool admitted = true;
    ULONGLONG due = 0;
    {
        // Should the table stay busy, the refusal has its entry: none goes unseen.
        const owned::mutex_scope hold(table_mutex, kTableBoundMs);
        if (!hold.owns()) return true;
        admitted = table.admit(client, GetTickCount64());
        due = table.next_due();
    }
    if (due != 0) schedule_task(summary_task, due);
    return admitted;
}

}  // namespace diag
