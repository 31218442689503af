#include "agent/Service/state/tables_gate.h"

#include "agent/Service/state/printer_table.h"
#include "agent/Service/state/session_table.h"
#include "common/lock.h"
#include "common/owned.h"

namespace tables_gate {
namespace {

// A count and a flag rather than a lock over the tables: the stop must be
// able to give up on a holder, which may sit in registry reads and a 5000 ms
// table wait.
SRWLOCK lock = SRWLOCK_INIT;
CONDITION_VARIABLE left = CONDITION_VARIABLE_INIT;  // the last holder left a closed gate
long holders = 0;
bool closed = false;

bool enter() {
    owned::exclusive_hold hold(lock);
    if (closed) return false;
    ++holders;
    return true;
}

void leave() {
    owned::exclusive_hold hold(lock);
    if (--holders == 0 && closed) WakeAllConditionVariable(&left);
}

DWORD ms_left(ULONGLONG deadline) {
    const ULONGLONG now = GetTickCount64();
    return now < deadline ? static_cast<DWORD>(deadline - now) : 0;
}

// Closes the gate; true once nobody who came in before is still inside. The
// closed flag stays until the next open(): nobody new gets in meanwhile.
bool close_gate(DWORD wait_ms) {
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    owned::exclusive_hold hold(lock);
    if (closed) return false;
    closed = true;
    while (holders != 0) {
        const DWORD wait = wait_ms == INFINITE ? INFINITE : ms_left(deadline);
        // A wait that times out comes round once more and ends at the deadline.
        if (wait == 0 || (!SleepConditionVariableSRW(&left, &lock, wait, 0) &&
                          GetLastError() != ERROR_TIMEOUT)) {
            return false;
        }
    }
    return true;
}

}  // namespace

use::use() : open_(enter()) {}

use::~use() {
    if (open_) leave();
}

void open() {
    owned::exclusive_hold hold(lock);
    closed = false;
}

bool close_and_release(DWORD wait_ms) {
    if (!close_gate(wait_ms)) return false;
    owned::close_slot(session_table_mutex);
    session_table.clear();
    printer_table.clear();
    return true;
}

}  // namespace tables_gate
