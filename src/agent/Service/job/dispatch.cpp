#include "agent/Service/job/dispatch.h"

#include <cstdint>
#include <cwchar>

#include "agent/Service/job/client_delivery.h"
#include "agent/Service/job/client_identity.h"
#include "agent/Service/job/client_scope.h"
#include "agent/Service/job/job_ini.h"
#include "agent/Service/state/printer_table.h"
#include "agent/Service/state/service_state.h"
#include "agent/Service/state/session_table.h"
#include "agent/Service/state/tables_gate.h"
#include "agent/Service/job/job_cleanup.h"
#include "agent/Service/job/preprocessing.h"
#include "agent/Service/job/progress_converter.h"
#include "common/owned.h"
#include "agent/regtools/settings_key.h"
#include "agent/tools/field_split.h"
#include "agent/tools/print_jobs.h"
#include "agent/tools/sessions.h"

#define LOG_MODULE "..\\src\\Service"
#include "diag/log.h"
#include "diag/refusal_log.h"

namespace {

struct job_fields {
    field_text printer;
    field_text job_ini;
    field_text user;
};

// The job's own copy of the printer's settings key name: the printer table is
// not touched after the session has been chosen.
struct job_target {
    field_text settings_key;
    session_policy policy;
    uint32_t session_id;
};

// The three leading fields; false when one is missing. client_key: the name
// under which the sender's refusals are counted.
bool split_message(const wchar_t* message, const wchar_t* client_key, job_fields* fields) {
    const wchar_t* position = message ? message : L"";
    field_text* const targets[] = {&fields->printer, &fields->job_ini, &fields->user};
    for (field_text* target : targets) {
        const wchar_t* field = nullptr;
        size_t length = 0;
        if (!next_field(position, field, length)) {
            LOG_REFUSAL(client_key, ERROR_INVALID_PARAMETER,
                        "processing(): invalid input parameter.");
            return false;
        }
        copy_field(*target, field, length);
    }
    return true;
}

// The job's own reads cut a key path that does not fit.
session_policy read_session_policy(const wchar_t* settings_key) {
    settings_group allow(settings_key, settings_home::machine, kSelfSession,
                         {{L"Allow guest session", REG_DWORD},
                          {L"Allow domain session", REG_DWORD},
                          {L"Allow self session", REG_DWORD}},
                         overlong_key::cut);
    allow.read();  // a value that can't be read leaves its flag clear
    return {allow.dword(0) != 0, allow.dword(1) != 0, allow.dword(2) != 0};
}

// Any local user can write to the pipe: who sent the job decides whom it may
// name, and its job ini path must be a file, not a share, pipe or device that
// LocalSystem would open, nor text that adds arguments to command lines.
bool admit_client(const job_fields& fields, const client_identity& client) {
    const wchar_t* const key = refusal_key(client);
    if (!client.readable) {
        LOG_REFUSAL(key, ERROR_ACCESS_DENIED,
                    "processing(): can't read the client's identity; the job is refused.");
        return false;
    }
    if (!may_name_user(client, fields.user)) {
        LOG_REFUSAL(key, ERROR_ACCESS_DENIED,
                    L"processing(): client \"%ls\" may not name user \"%ls\".", client.account,
                    fields.user);
        return false;
    }
    if (!is_plain_local_path(fields.job_ini)) {
        // The path itself is not logged: it may hold line breaks.
        LOG_REFUSAL(key, ERROR_BAD_PATHNAME,
                    "processing(): job ini path is not a plain local path.");
        return false;
    }
    return true;
}

// The session fall-backs may pick another user's session, and a local user
// may share a domain client's plain name: an ordinary client's job runs only
// in a session of its own, or where allowed in the self session, and there
// only with a job ini path that adds no arguments to LocalSystem's programs.
bool session_admits(const client_identity& client, const job_fields& fields,
                    const job_target& target) {
    BYTE session_user[SECURITY_MAX_SID_SIZE];
    const bool needs_user = !is_privileged(client) && target.session_id != kSelfSession;
    const bool known = needs_user && read_session_user(target.session_id, session_user);
    if (!may_run_in_session(client, target.session_id, known ? session_user : nullptr,
                            target.policy.self_allowed != 0)) {
        LOG_REFUSAL(refusal_key(client), ERROR_ACCESS_DENIED,
                    L"processing(): session %lu is not a session of the client \"%ls\".",
                    static_cast<unsigned long>(target.session_id), client.account);
        return false;
    }
    if (!may_pass_job_ini(client, target.session_id, fields.job_ini)) {
        LOG_REFUSAL(refusal_key(client), ERROR_BAD_PATHNAME,
                    L"processing(): job ini path holds a blank, which the service's own "
                    L"context does not take from client \"%ls\".",
                    client.account);
        return false;
    }
    return true;
}

const char kDroppedForStop[] = "processing(): the service is stopping; the job is dropped.";

// A queued job taken once the stop has begun starts and deletes nothing.
bool stopping() {
    const HANDLE terminate = terminate_event();
    if (!terminate || WaitForSingleObject(terminate, 0) != WAIT_OBJECT_0) return false;
    LOG_WARNING(kDroppedForStop);
    return true;
}

// The printer's settings key, the session policy and the session: the only
// part of the job that uses the printer and session tables.
bool choose_target(const job_fields& fields, const wchar_t* client_key, job_target* target) {
    const tables_gate::use tables;
    if (!tables.open()) {
        LOG_WARNING(kDroppedForStop);
        return false;
    }
    const wchar_t* settings_key = find_printer_settings_key(fields.printer);
    if (!settings_key) {
        LOG_REFUSAL(client_key, ERROR_INVALID_PARAMETER,
                    "processing(): can't find printer's record in the table.");
        return false;
    }
    copy_field(target->settings_key, settings_key, wcslen(settings_key));
    target->policy = read_session_policy(target->settings_key);
    if (!find_session_id(fields.user, &target->session_id, target->policy)) {
        LOG_REFUSAL(client_key, GetLastError(),
                    L"processing(): failed to find_session_id(\"%ls\").", fields.user);
        return false;
    }
    return true;
}

// Installation directory, preprocessing, progress window, converter and
// delivery; returns at the first failed stage, which the caller follows with
// the cleanup.
void run_stages(const job_fields& fields, const job_target& target) {
    const wchar_t* const job_ini = fields.job_ini;
    settings_group dir(target.settings_key, settings_home::machine, kSelfSession,
                       {{L"Installation Directory", REG_SZ}}, overlong_key::cut);
    LOG_TRACE("processing()", "reg_read_records(dir)");
    if (!dir.read() || !dir.string(0)) {
        LOG_ERROR("processing(): failed to get \"Installation Directory\" value via HKLM hive.");
        return;
    }
    const wchar_t* const install_dir = dir.string(0);

    if (!run_preprocessing(target.settings_key, job_ini, target.session_id)) {
        LOG_ERROR("processing(): failed to run_preprocessing().");
        return;
    }
    owned::unique_handle progress;
    LOG_TRACE("processing()", "exec_progress()");
    if (!exec_progress(install_dir, job_ini, progress.put(), target.session_id)) {
        LOG_ERROR("processing(): failed to exec_progress().");
        return;
    }
    LOG_TRACE("processing()", "exec_converter()");
    if (!exec_converter(install_dir, job_ini, target.session_id)) {
        // The progress window stays up; only its handle is closed.
        LOG_ERROR("processing(): failed to exec_converter().");
        return;
    }
    if (!TerminateProcess(progress.get(), 0)) {
        LOG_ERROR("processing(): failed to TerminateProcess().");
    }
    progress.reset();
    if (!run_client_app(job_ini, target.settings_key, target.session_id)) {
        LOG_ERROR("processing(): failed to run_client_app().");
    }
}

}  // namespace

int processing(const wchar_t* message, const pipe_client& sender) {
    // Asked again before the stages: the stop may come while the session is chosen.
    if (stopping()) return 0;
    job_fields fields = {};
    client_identity client;
    job_target target = {};
    // Read first, so that every refusal is counted under the client's name.
    read_client_identity(sender.token, sender.process_is_system, &client);
    const wchar_t* const key = refusal_key(client);
    if (!split_message(message, key, &fields) || !admit_client(fields, client) ||
        !choose_target(fields, key, &target) || !session_admits(client, fields, target) ||
        stopping()) {
        return 0;
    }
    // The job ini file and the spool file are touched with the client's rights.
    const job_client_scope scope(sender.token, client.is_system);
    run_stages(fields, target);
    LOG_TRACE("processing()", "cleanup_print_jobs()");
    cleanup_print_jobs(fields.printer);
    cleanup_print_files(fields.job_ini, target.settings_key);
    return 0;
}
