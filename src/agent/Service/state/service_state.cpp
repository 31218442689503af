/*
 * Builds and releases the service's shared state in a fixed order, with the tables reached only
 * through tables_gate. A rebuild closes old handles before it creates new ones.
 */
#include "agent/Service/state/service_state.h"

#include "agent/Service/state/printer_table.h"
#include "agent/Service/state/session_table.h"
#include "agent/Service/state/tables_gate.h"
#include "common/owned.h"

namespace {

// The slots stay null until a build; service_event() hands these values out as they stand.
HANDLE service_events[kServiceEventCount] = {};

// Closes each slot before it refills it, so a rebuild does not keep an old handle. The events are
// manual-reset and start unset. On a failure the events made so far stay until the release.
bool create_service_events() {
    for (HANDLE& event : service_events) {
        owned::close_slot(event);
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!event) return false;
    }
    return true;
}

}  // namespace

state_build build_service_state() {
    // Opened first, so a failed build can still be released through close_and_release().
    tables_gate::open();
    if (!create_service_events()) return state_build::events_failed;
    if (!read_srvregcfg()) return state_build::printer_table_failed;
    owned::close_slot(session_table_mutex);
    session_table_mutex = CreateMutexW(nullptr, FALSE, nullptr);
    if (!session_table_mutex) return state_build::session_mutex_failed;
    session_table.clear();
    fill_session_table();
    return state_build::built;
}

bool release_service_state(DWORD wait_ms, terminate_event_after terminate) {
    // Starts at 1: the terminate event at index 0 is closed only when the caller asks for that.
    for (int i = 1; i < kServiceEventCount; ++i) owned::close_slot(service_events[i]);
    if (terminate == terminate_event_after::closed) owned::close_slot(service_events[0]);
    return tables_gate::close_and_release(wait_ms);
}

HANDLE service_event(int index) {
    return index >= 0 && index < kServiceEventCount ? service_events[index] : nullptr;
}
