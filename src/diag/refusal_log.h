// Entries for refused jobs, counted per client: any local user can send jobs
// that are refused, and the log is written as LocalSystem, where no disk
// quota applies. Up to a bound per minute each refusal has its entry; beyond
// it the refusals of that client are counted and summed up in one entry.
//     LOG_REFUSAL(client_sid, ERROR_ACCESS_DENIED, L"processing(): ...", args...);
#pragma once

#include "diag/log.h"

namespace diag {

// True when the client's refusal may have an entry of its own now; false when
// it was counted for the client's summary instead. client names the sender
// (its SID as text, or any stable name); null counts as one unnamed client.
bool admit_refusal_entry(const wchar_t* client);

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
