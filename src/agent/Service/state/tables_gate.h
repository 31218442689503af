// Work threads can outlive the service's stop: it waits 2000 ms for the pipe
// thread while a job may still run. They reach the printer and session tables
// only through the tables' gate, which the stop closes before it releases them.
#pragma once

#include <windows.h>

namespace tables_gate {

// Holds the gate for its lifetime; open() tells whether the tables may be used.
// Keep it short-lived: the stop waits for every holder.
class use {
public:
    use();
    ~use();
    use(const use&) = delete;
    use& operator=(const use&) = delete;

    bool open() const { return open_; }

private:
    const bool open_;
};

// Opens the gate for a state being built (service_state.h). Holders left
// inside by an earlier stop that gave up on them still count: the next
// release waits for them too, as they may still be in the tables.
void open();

// Closes the gate, waits at most wait_ms for the holders to leave and then
// closes session_table_mutex and empties the session table and the printer
// table. Holders still inside after wait_ms keep the tables, which are then
// left to the process exit: the result is false. False, doing nothing, when
// the gate is closed already.
bool close_and_release(DWORD wait_ms = INFINITE);

}  // namespace tables_gate
