// Entries for refused jobs, counted per client: any local user can send jobs
// that are refused, and the log is written as LocalSystem, where no disk
// quota applies. Up to a bound per minute each refusal has its entry; beyond
// it the refusals of that client are counted and summed up in one entry.
//     LOG_REFUSAL(client_sid, ERROR_ACCESS_DENIED, L"processing(): ...", args...);
#pragma once

#include <windows.h>

#include <array>
#include <cstddef>

#include "diag/log.h"

namespace diag {

// True when the client's refusal may have an entry of its own now; false when
// it was counted for the client's summary instead. client names the sender
// (its SID as text, or any stable name); null counts as one unnamed client.
bool admit_refusal_entry(const wchar_t* client);

// Each client's first refusals of a minute have their own entries, this many:
// one a second on average, a few tens of megabytes a day at the most.
constexpr unsigned kRefusalEntriesPerMinute = 60;
constexpr ULONGLONG kRefusalMinuteMs = ULONGLONG{60} * 1000;
// Clients counted one by one; beyond them, while every one of them is inside
// its minute, further clients share one count.
constexpr size_t kRefusalClients = 64;
// Client names are compared on their first units (a SID as text has fewer).
constexpr size_t kRefusalClientUnits = 192;

// The counting itself, apart from the clock and the log, so it can be checked
// against a fixed time. A client's minute begins at its first refusal.
class refusal_table {
public:
    struct summary {
        wchar_t client[kRefusalClientUnits];
        unsigned long count;  // refusals without an entry of their own
    };

    // True when this refusal may have an entry of its own.
    bool admit(const wchar_t* client, ULONGLONG now_ms);
    // Takes one summary whose minute has ended (any one when `all`); false
    // when there is none.
    bool take_summary(ULONGLONG now_ms, bool all, summary& out);
    // When the next summary falls due; 0 when none is waiting.
    ULONGLONG next_due() const;

private:
    struct window {
        wchar_t client[kRefusalClientUnits];
        ULONGLONG start;
        unsigned logged;
        unsigned long counted;
        bool used;
    };
    window* find(const wchar_t* client, ULONGLONG now_ms);
    // Every slot: the table's, then the shared one.
    std::array<window*, kRefusalClients + 1> slots();

    window windows_[kRefusalClients] = {};
    window others_ = {};  // clients that found the table full
};

}  // namespace diag

// As LOG_ERROR_CODE, with the entry counted against the client's bound; the
// last-error value is the code either way.
#define LOG_REFUSAL(client, code, ...)                        \
    do {                                                      \
        const DWORD refusal_code_ = static_cast<DWORD>(code); \
        if (diag::admit_refusal_entry(client)) {              \
            LOG_ERROR_CODE(refusal_code_, __VA_ARGS__);       \
        } else {                                              \
            SetLastError(refusal_code_);                      \
        }                                                     \
    } while (false)
