// The log's writer: one thread per process does all of the file's I/O, from a
// bounded first-in first-out queue of finished entries, so that no caller
// waits on the file (an opportunistic lock, a byte-range lock, a write that
// never completes) for more than about 20 ms. Entries keep their order and the
// time they were made; what cannot be queued or written is counted, and the
// count is written as an entry of its own once the log takes entries again.
#pragma once

#include <windows.h>

#include "diag/log_format.h"

namespace diag {

enum class entry_wait {
    written,  // until the entry is in the file, about 20 ms at most
    none,     // queued only (entries made on the writer's own thread)
};

void queue_entry(const entry_buffer& entry, entry_wait wait);

// Runs `task(false)` on the writer's thread once GetTickCount64() reaches
// due_ms, and `task(true)` on the exiting thread when the program ends, before
// the queue is written out. One task per program; an earlier due time stays.
void schedule_task(void (*task)(bool at_exit), ULONGLONG due_ms);

}  // namespace diag
