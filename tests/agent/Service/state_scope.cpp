#include "agent/Service/state_scope.h"

namespace service_tests {

state_scope::state_scope(const std::vector<std::wstring>& printer_values) {
    config_.set_printers(printer_values);
    built_ = build_service_state() == state_build::built;
}

// Also after an early release: the next scope finds no event of this one.
state_scope::~state_scope() { release_service_state(INFINITE, terminate_event_after::closed); }

bool state_scope::release(DWORD wait_ms, terminate_event_after terminate) {
    return release_service_state(wait_ms, terminate);
}

}  // namespace service_tests
