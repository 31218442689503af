#define LOG_MODULE "..\\src\\Service"
#include "diag/log.h"

#include "agent/Service/job/client_scope.h"

namespace {

thread_local const job_client_scope* current_scope = nullptr;

}  // namespace

job_client_scope::job_client_scope(HANDLE client_token, bool client_is_system)
    : outer_(current_scope), token_(client_token), is_system_(client_is_system) {
    current_scope = this;
}

job_client_scope::~job_client_scope() { current_scope = outer_; }

as_job_client::as_job_client(const wchar_t* caller) : caller_(caller) {
    const job_client_scope* const scope = current_scope;
    if (!scope || scope->is_system_) return;  // the service is that client already
    if (!scope->token_) {
        ok_ = false;
        LOG_ERROR_CODE(ERROR_NO_TOKEN, L"%ls(): failed to ImpersonateLoggedOnUser().", caller_);
        return;
    }
    if (!ImpersonateLoggedOnUser(scope->token_)) {
        ok_ = false;
        LOG_ERROR(L"%ls(): failed to ImpersonateLoggedOnUser().", caller_);
        return;
    }
    impersonating_ = true;
}

as_job_client::~as_job_client() {
    if (!impersonating_ || RevertToSelf()) return;
    const DWORD error = GetLastError();
    // Dropping the thread's token is the other way back to the service.
    if (SetThreadToken(nullptr, nullptr)) {
        LOG_ERROR_CODE(error, L"%ls(): failed to RevertToSelf().", caller_);
        return;
    }
    // Still the client, with no way back: nothing this thread does from here
    // on is the service's own. Ending only the thread, here in a destructor,
    // would skip the unwinding of its job (its work slot, its handles) and go
    // on with a pool that lost a thread for good; the process ends at once
    // instead. The log's writer thread, with the service's own identity,
    // writes the entry first.
    LOG_ERROR_CODE(error, L"%ls(): failed to RevertToSelf(); the work thread ends.", caller_);
    RaiseFailFastException(nullptr, nullptr, 0);
}
