// The client whose job a work thread runs: the job ini file and the spool
// file are touched only with that client's rights, so a client cannot make
// LocalSystem read or delete what it could not itself.
#pragma once

#include <windows.h>

// For its lifetime, names on the calling thread the client whose job it runs.
// LocalSystem clients need no impersonation. Without a scope (no job) files
// are touched as the service itself.
class job_client_scope {
public:
    job_client_scope(HANDLE client_token, bool client_is_system);
    ~job_client_scope();
    job_client_scope(const job_client_scope&) = delete;
    job_client_scope& operator=(const job_client_scope&) = delete;

private:
    friend class as_job_client;
    const job_client_scope* const outer_;
    const HANDLE token_;
    const bool is_system_;
};

// Runs the calling thread as the job's client for its lifetime. ok() is false
// (logged in the caller's name) when impersonation failed: touch nothing then.
// A thread that cannot return to the service's own identity ends the service
// at once, after its log entry, rather than go on as the client.
class as_job_client {
public:
    explicit as_job_client(const wchar_t* caller);
    ~as_job_client();
    as_job_client(const as_job_client&) = delete;
    as_job_client& operator=(const as_job_client&) = delete;

    bool ok() const { return ok_; }

private:
    const wchar_t* const caller_;
    bool impersonating_ = false;
    bool ok_ = true;
};
