// Reads "Jobs per user" as a REG_DWORD from the server configuration key under HKEY_LOCAL_MACHINE,
// keeps it when it lies from 1 to the pool size, and otherwise logs one warning and returns the
// default.
#define LOG_MODULE "..\\src\\Service"
#include "diag/log.h"

#include "agent/Service/host/pipe_settings.h"

#include <windows.h>

#include "agent/pipe_srv/pipe_srv.h"
#include "common/contracts.h"

namespace {

const wchar_t kJobsPerUser[] = L"Jobs per user";

}  // namespace

unsigned read_jobs_per_user() {
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS status = RegGetValueW(HKEY_LOCAL_MACHINE, contracts::kServerConfigKey,
                                        kJobsPerUser, RRF_RT_REG_DWORD, nullptr, &value, &size);
    // Zero, anything above kPoolSize, a missing value and a value of another type
    // (RRF_RT_REG_DWORD) all fall through to the default.
    if (status == ERROR_SUCCESS && value >= 1 && value <= pipe_limits::kPoolSize) return value;
    LOG_WARNING(
        L"driver_serv_proc(): \"Jobs per user\" is missing or not from 1 to %u; "
        L"one user's jobs hold at most %u work threads.",
        pipe_limits::kPoolSize, pipe_limits::kDefaultJobsPerUser);
    return pipe_limits::kDefaultJobsPerUser;
}
