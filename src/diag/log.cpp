#include "diag/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/last_error.h"
#include "common/lock.h"
#include "common/owned.h"
#include "diag/log_file.h"
#include "diag/log_format.h"
#include "diag/log_queue.h"

#define LOG_DIAG_MODULE "..\\src\\diag"

namespace {

// How long a caller may wait while a write round is in the file's hands,
// which another process can stretch (a lock, an opportunistic lock, a write
// that never completes).
constexpr ULONGLONG kCallerBoundMs = 20;
// A write round that has not ended after this long is stalled: callers no
// longer wait for it at all.
constexpr ULONGLONG kStalledMs = 1000;
// How long a caller may wait in all while the writer only waits for a
// processor (a loaded machine), so that entries are on disk when the call
// returns there too.
constexpr ULONGLONG kLoadBoundMs = 500;
// The queue's mutex is held for bookkeeping only, never across the file, so
// a caller that cannot take it is only short of a processor: it waits this
// long, far beyond any hold, before its entry is counted as lost.
constexpr ULONGLONG kQueueMutexBoundMs = 5000;
// Room for a burst from every thread of the service while the writer is kept
// from running for a while (a loaded machine): about ten thousand entries.
// Pages that are never reached are never touched.
constexpr size_t kQueueBytes = size_t{1024} * 1024;

ULONGLONG now_ms() {
    static const LONGLONG frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<ULONGLONG>(counter.QuadPart / frequency * 1000 +
                                  counter.QuadPart % frequency * 1000 / frequency);
}

DWORD remaining_ms(ULONGLONG start, ULONGLONG bound) {
    const ULONGLONG spent = now_ms() - start;
    return spent >= bound ? 0 : static_cast<DWORD>(bound - spent);
}

// What a caller may still wait: kCallerBoundMs of time during which a round
// was under way, and kLoadBoundMs in all.
class wait_budget {
public:
    explicit wait_budget(const std::atomic<ULONGLONG>& busy_since)
        : busy_since_(busy_since), start_(now_ms()), last_(start_) {}

    // The wait for the queue's mutex: a burst of the process's own threads on
    // a loaded machine takes turns, and loses nothing.
    DWORD for_queue() const { return remaining_ms(start_, kQueueMutexBoundMs); }

    // The next wait in milliseconds; 0 when the budget is spent.
    DWORD next() {
        const ULONGLONG now = now_ms();
        const ULONGLONG since = busy_since_.load();
        if (since != 0) {
            if (now - since > kStalledMs) return 0;
            in_rounds_ += now - last_;
        }
        last_ = now;
        if (in_rounds_ >= kCallerBoundMs || now - start_ >= kLoadBoundMs) return 0;
        const ULONGLONG rounds_left = kCallerBoundMs - in_rounds_;
        const ULONGLONG load_left = kLoadBoundMs - (now - start_);
        return static_cast<DWORD>(rounds_left < load_left ? rounds_left : load_left);
    }

private:
    const std::atomic<ULONGLONG>& busy_since_;
    const ULONGLONG start_;
    ULONGLONG last_;
    ULONGLONG in_rounds_ = 0;
};

// Any process may lock any range of the file for as long as it likes, so the
// lock is only tried, for a short while; a round that meets a held lock is
// counted as lost. Where locks are not supported at all the entries go out
// unlocked, as they always did.
enum class lock_result { held, busy, unsupported };
constexpr ULONGLONG kLockBoundMs = 20;
constexpr DWORD kLockPauseMs = 2;

lock_result try_lock(HANDLE file, OVERLAPPED& range) {
    const ULONGLONG start = now_ms();
    for (;;) {
        if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                       &range)) {
            return lock_result::held;
        }
        if (GetLastError() != ERROR_LOCK_VIOLATION) return lock_result::unsupported;
        if (remaining_ms(start, kLockBoundMs) == 0) return lock_result::busy;
        Sleep(kLockPauseMs);
    }
}

// The queue is a ring of bytes addressed by ever-growing sequence numbers;
// the writer writes it in rounds, each taking all that was queued when it
// began. Callers learn that their round ended from one of two manual-reset
// events, by the round's parity: a round's event is reset when the round
// before it begins, before any caller can be given it, and set when it ends.
// A kernel mutex guards the queue, because a thread cut off inside it (the
// service terminates threads that do not stop) abandons it instead of
// blocking every later entry. An abandoned mutex is held like any other: every
// change under it is complete before its owner can be cut off.
class writer {
public:
    static writer& instance() {
        static writer* const made = new writer();  // never destroyed: entries come until the end
        return *made;
    }

    void queue(const diag::entry_buffer& entry, diag::entry_wait wait) {
        wait_budget budget(busy_since_);
        if (!thread_id_ || entry.size() == 0) return;
        if (GetCurrentThreadId() == thread_id_) wait = diag::entry_wait::none;
        unsigned long long round = 0;
        for (;;) {
            HANDLE next_round = nullptr;
            {
                const owned::mutex_scope hold(mutex_, budget.for_queue());
                if (!hold.owns()) return count_lost(1);
                if (tail_ - head_ + entry.size() <= kQueueBytes) {
                    copy_in(entry);
                    round = started_ + 1;
                    break;
                }
                const unsigned long long ending =
                    started_ > finished_.load() ? started_ : started_ + 1;
                next_round = round_ended_[ending % 2];
            }
            // Full: wait for the round that frees room, within the bound.
            const DWORD left = wait == diag::entry_wait::none ? 0 : budget.next();
            if (left == 0) return count_lost(1);
            WaitForSingleObject(next_round, left);
        }
        SetEvent(work_);
        if (wait == diag::entry_wait::none) return;
        while (finished_.load() < round) {
            const DWORD left = budget.next();
            if (left == 0) return;
            WaitForSingleObject(round_ended_[round % 2], left);
        }
    }

    void schedule(void (*task)(bool), ULONGLONG due_ms) {
        task_.store(task);
        ULONGLONG due = task_due_.load();
        while ((due == 0 || due_ms < due) && !task_due_.compare_exchange_weak(due, due_ms)) {}
        SetEvent(work_);
    }

    // At the program's end: due tasks first, then the queue and the count of
    // lost entries are written out while the writer makes progress, without
    // waiting on a stalled one.
    void finish() {
        if (void (*task)(bool) = task_.load()) task(true);
        count_wanted_.store(true);
        SetEvent(work_);
        for (;;) {
            HANDLE next_round = nullptr;
            unsigned long long ending = 0;
            {
                const owned::mutex_scope hold(mutex_, kCallerBoundMs);
                if (!hold.owns() || !round_wanted()) return;
                ending = started_ > finished_.load() ? started_ : started_ + 1;
                next_round = round_ended_[ending % 2];
            }
            if (stalled()) return;
            WaitForSingleObject(next_round, kCallerBoundMs);
            if (finished_.load() < ending) return;
        }
    }

private:
    // Everything is made when the program loads, so a process's handle
    // count does not change at its first entry.
    writer()
        : mutex_(CreateMutexW(nullptr, FALSE, nullptr)),
          work_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          round_ended_{CreateEventW(nullptr, TRUE, FALSE, nullptr),
                       CreateEventW(nullptr, TRUE, FALSE, nullptr)} {
        if (!mutex_ || !work_ || !round_ended_[0] || !round_ended_[1]) return;
        DWORD id = 0;
        const owned::unique_handle thread(CreateThread(nullptr, 0, log_write_proc, this, 0, &id));
        if (thread) thread_id_ = id;
        // Without the hook only what is still queued at the program's end is
        // lost; the writer serves as before.
        (void)atexit([] { instance().finish(); });
    }

    void count_lost(unsigned long long entries) { lost_.fetch_add(entries); }

    bool stalled() const {
        const ULONGLONG since = busy_since_.load();
        return since != 0 && now_ms() - since > kStalledMs;
    }

    void copy_in(const diag::entry_buffer& entry) {
        const size_t at = static_cast<size_t>(tail_ % kQueueBytes);
        const size_t first = entry.size() < kQueueBytes - at ? entry.size() : kQueueBytes - at;
        memcpy(ring_ + at, entry.data(), first);
        memcpy(ring_, entry.data() + first, entry.size() - first);
        tail_ += entry.size();  // published last: a writer cut off before leaves no trace
        ++entries_tail_;
    }

    static DWORD WINAPI log_write_proc(void* self) {
        writer& w = *static_cast<writer*>(self);
        for (;;) {
            WaitForSingleObject(w.work_, w.task_wait_ms());
            w.run_due_task();
            while (w.write_round()) {}
        }
    }

    DWORD task_wait_ms() const {
        const ULONGLONG due = task_due_.load();
        if (due == 0) return INFINITE;
        const ULONGLONG now = GetTickCount64();
        return due <= now ? 0 : static_cast<DWORD>(due - now < INFINITE ? due - now : INFINITE - 1);
    }

    void run_due_task() {
        ULONGLONG due = task_due_.load();
        if (due == 0 || GetTickCount64() < due || !task_due_.compare_exchange_strong(due, 0)) {
            return;
        }
        if (void (*task)(bool) = task_.load()) task(false);
    }

    // A round writes the queue, and a count of lost entries with it; the
    // count alone only at the program's end (the log may stay off for good).
    bool round_wanted() const {
        return head_ != tail_ || (count_wanted_.load() && lost_.load() != 0);
    }

    // Writes all that is queued; false when there was nothing to write.
    bool write_round() {
        unsigned long long begin = 0, end = 0, entries = 0, round = 0;
        {
            const owned::mutex_scope hold(mutex_, INFINITE);
            if (!round_wanted()) return false;
            if (head_ == tail_) count_wanted_.store(false);
            begin = head_;
            end = tail_;
            entries = entries_tail_ - entries_head_;
            round = ++started_;
            ResetEvent(round_ended_[(round + 1) % 2]);
            busy_since_.store(now_ms());
        }
        const unsigned long long lost = lost_.exchange(0);
        switch (write_bytes(begin, end, lost)) {
            case round_result::written:
                break;
            case round_result::failed:
                count_lost(entries + lost);
                break;
            case round_result::log_off:
                count_lost(lost);
                break;  // kept for when the log is back
        }
        const owned::mutex_scope hold(mutex_, INFINITE);
        head_ = end;
        entries_head_ += entries;
        busy_since_.store(0);
        finished_.store(round);
        SetEvent(round_ended_[round % 2]);
        return true;
    }

    enum class round_result { written, failed, log_off };

    // One open per round, and the round's bytes (and the count of lost
    // entries after them) under one byte-range lock far beyond any real data:
    // not every platform makes an append atomic across processes (Wine seeks
    // to the end, then writes). The lock goes with the handle if we die.
    round_result write_bytes(unsigned long long begin, unsigned long long end,
                             unsigned long long lost) {
        const owned::unique_file file(diag::log_file_api().open_log_file());
        if (!file) return round_result::log_off;
        OVERLAPPED at_far_end{};
        at_far_end.Offset = 0xFFFFFFF0u;
        at_far_end.OffsetHigh = 0x7FFFFFFFu;
        const lock_result lock = try_lock(file.get(), at_far_end);
        if (lock == lock_result::busy) return round_result::failed;
        const size_t at = static_cast<size_t>(begin % kQueueBytes);
        const size_t size = static_cast<size_t>(end - begin);
        const size_t first = size < kQueueBytes - at ? size : kQueueBytes - at;
        bool written =
            write_all(file.get(), ring_ + at, first) && write_all(file.get(), ring_, size - first);
        if (written && lost != 0) {
            SYSTEMTIME now;
            GetLocalTime(&now);
            char message[96];  // the count has at most 20 digits: always fits
            (void)snprintf(message, sizeof message,
                           "log_write_proc(): %llu entries could not be written.", lost);
            diag::entry_buffer entry;
            diag::format_entry(entry, diag::entry_kind::warning, LOG_DIAG_MODULE, __LINE__, now,
                               message, 0);
            written = write_all(file.get(), entry.data(), entry.size());
        }
        if (lock == lock_result::held) UnlockFileEx(file.get(), 0, 1, 0, &at_far_end);
        return written ? round_result::written : round_result::failed;
    }

    static bool write_all(HANDLE file, const char* bytes, size_t size) {
        if (size == 0) return true;
        DWORD written = 0;
        return WriteFile(file, bytes, static_cast<DWORD>(size), &written, nullptr) &&
               written == size;
    }

    const HANDLE mutex_;
    const HANDLE work_;
    const HANDLE round_ended_[2];
    DWORD thread_id_ = 0;  // 0: no writer, nothing is queued

    // Guarded by mutex_.
    unsigned long long head_ = 0, tail_ = 0;  // byte sequence numbers
    unsigned long long entries_head_ = 0, entries_tail_ = 0;
    unsigned long long started_ = 0;  // rounds begun

    std::atomic<unsigned long long> finished_{0};  // rounds ended
    std::atomic<ULONGLONG> busy_since_{0};         // when the round under way began, 0 idle
    std::atomic<unsigned long long> lost_{0};
    std::atomic<bool> count_wanted_{false};
    std::atomic<void (*)(bool)> task_{nullptr};
    std::atomic<ULONGLONG> task_due_{0};  // 0: none

    char ring_[kQueueBytes];
};

// The writer is made when the program loads.
[[maybe_unused]] const bool writer_made_at_load = (writer::instance(), true);

void append_entry(const diag::entry_buffer& entry) {
    writer::instance().queue(entry, diag::entry_wait::written);
}

template <typename Char>
void write_entry(diag::entry_kind kind, const char* file, unsigned line, const Char* message,
                 int code) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    diag::entry_buffer entry;
    diag::format_entry(entry, kind, file, line, now, message, code);
    append_entry(entry);
}

template <typename Char>
void write_error_entry(const char* file, unsigned line, int code, const Char* message) {
    write_entry(diag::entry_kind::error, file, line, message, code);
    SetLastError(static_cast<DWORD>(code));
}

template <typename Char>
void write_warning_entry(const char* file, unsigned line, const Char* message) {
    const owned::last_error_keeper keep;
    write_entry(diag::entry_kind::warning, file, line, message, 0);
}

}  // namespace

namespace diag {

void queue_entry(const entry_buffer& entry, entry_wait wait) {
    writer::instance().queue(entry, wait);
}

void schedule_task(void (*task)(bool at_exit), ULONGLONG due_ms) {
    writer::instance().schedule(task, due_ms);
}

void write_error(const char* file, unsigned line, int code, const char* message) {
    write_error_entry(file, line, code, message);
}

void write_error(const char* file, unsigned line, int code, const wchar_t* message) {
    write_error_entry(file, line, code, message);
}

void write_error_format(const char* file, unsigned line, int code, const wchar_t* format, ...) {
    wchar_t message[kLogWideMessageUnits];
    va_list args;
    va_start(args, format);
    compose_wide(message, kLogWideMessageUnits, format, args);
    va_end(args);
    write_error_entry(file, line, code, message);
}

void write_warning(const char* file, unsigned line, const char* message) {
    write_warning_entry(file, line, message);
}

void write_warning(const char* file, unsigned line, const wchar_t* message) {
    write_warning_entry(file, line, message);
}

void write_warning_format(const char* file, unsigned line, const wchar_t* format, ...) {
    const owned::last_error_keeper keep;  // the composing may touch it too
    wchar_t message[kLogWideMessageUnits];
    va_list args;
    va_start(args, format);
    compose_wide(message, kLogWideMessageUnits, format, args);
    va_end(args);
    write_entry(entry_kind::warning, file, line, message, 0);
}

void write_trace(const char* file, unsigned line, const char* caller, const char* callee) {
    const owned::last_error_keeper keep;
    entry_buffer entry;
    format_trace(entry, file, line, caller, callee);
    append_entry(entry);
}

}  // namespace diag
