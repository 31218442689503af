// Lock scopes: each releases what it took on every path.
#pragma once

#include <windows.h>

#include "common/last_error.h"

namespace owned {

// How a wait for a mutex ended.
enum class mutex_wait {
    acquired,
    abandoned,  // its owner ended without releasing it; this thread owns it now
    timeout,
    failed,
};

// Owns a mutex this thread waited for and releases it with the scope, on the
// model of WIL's acquire(&status, ms). The scope owns the mutex whenever the
// wait gave it to this thread, abandoned or not; what an abandoned mutex means
// for the data it guards is the caller's rule, so the caller reads the status.
// A timeout leaves ERROR_TIMEOUT as the last-error value, a failed wait its own.
class mutex_scope {
public:
    mutex_scope() = default;
    mutex_scope(HANDLE mutex, DWORD timeout_ms, mutex_wait* status = nullptr) {
        const mutex_wait waited = wait(mutex, timeout_ms);
        if (waited == mutex_wait::acquired || waited == mutex_wait::abandoned) mutex_ = mutex;
        if (status) *status = waited;
    }
    ~mutex_scope() { reset(); }
    mutex_scope(const mutex_scope&) = delete;
    mutex_scope& operator=(const mutex_scope&) = delete;
    mutex_scope(mutex_scope&& other) noexcept : mutex_(other.mutex_) { other.mutex_ = nullptr; }
    mutex_scope& operator=(mutex_scope&& other) noexcept {
        if (this != &other) {
            reset();
            mutex_ = other.mutex_;
            other.mutex_ = nullptr;
        }
        return *this;
    }

    bool owns() const { return mutex_ != nullptr; }

    // Releases the mutex now, such as an abandoned one handed back unused.
    void reset() {
        if (!mutex_) return;
        // A failure logged inside the scope keeps its code for the caller.
        const last_error_keeper keep;
        ReleaseMutex(mutex_);
        mutex_ = nullptr;
    }

private:
    static mutex_wait wait(HANDLE mutex, DWORD timeout_ms) {
        switch (WaitForSingleObject(mutex, timeout_ms)) {
            case WAIT_OBJECT_0:
                return mutex_wait::acquired;
            case WAIT_ABANDONED:
                return mutex_wait::abandoned;
            case WAIT_TIMEOUT:
                SetLastError(ERROR_TIMEOUT);
                return mutex_wait::timeout;
            default:
                return mutex_wait::failed;
        }
    }

    HANDLE mutex_ = nullptr;
};

// Holds a slim lock exclusively for one scope; it can neither fail nor be abandoned.
class exclusive_hold {
public:
    explicit exclusive_hold(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~exclusive_hold() { ReleaseSRWLockExclusive(&lock_); }
    exclusive_hold(const exclusive_hold&) = delete;
    exclusive_hold& operator=(const exclusive_hold&) = delete;

private:
    SRWLOCK& lock_;
};

// Holds a slim lock shared for one scope.
class shared_hold {
public:
    explicit shared_hold(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
    ~shared_hold() { ReleaseSRWLockShared(&lock_); }
    shared_hold(const shared_hold&) = delete;
    shared_hold& operator=(const shared_hold&) = delete;

private:
    SRWLOCK& lock_;
};

}  // namespace owned
