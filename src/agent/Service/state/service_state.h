// The service's process-wide state: its seven manual-reset events, the
// printer table, and the session table with its mutex, behind the tables'
// gate (tables_gate.h). It has one owner: build_service_state() makes it
// and release_service_state() frees it; nothing else creates or closes a part.
#pragma once

#include <windows.h>

constexpr int kServiceEventCount = 7;

// What became of a build: built, or the step that failed, with its
// last-error value. The failure is logged by the caller (the service's
// start-up, in its own name), after what the step's own routine logged.
enum class state_build {
    built,
    events_failed,
    printer_table_failed,
    session_mutex_failed,
};

// Events, printer table, the session table's mutex, then the session table;
// stops at the first step that fails. What was built stays until the release.
// A build after a release starts from nothing.
state_build build_service_state();

// Whether a thread may still wait on the terminate event once the state is
// released. The stop cannot know: a work thread outlives it. A caller that
// has seen every thread end may close it.
enum class terminate_event_after { kept, closed };

// Closes the control events, then closes the tables' gate, waits at most
// wait_ms for its holders and frees the tables; false when holders were still
// inside, which then keep the tables until the process exits.
bool release_service_state(DWORD wait_ms, terminate_event_after terminate);

// Index 0 is the terminate event, the one shutdown signal that every job
// stage waits on first; 1 to 6 are set by the user controls 128 to 133. Null
// while the state is not built.
HANDLE service_event(int index);
inline HANDLE terminate_event() { return service_event(0); }
