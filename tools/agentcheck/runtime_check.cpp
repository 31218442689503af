// The job pipe and the diagnostic log as the running service has them.
#include <windows.h>
#include <aclapi.h>

#include "agentcheck/checks.h"
#include "agentcheck/log_chain.h"
#include "common/contracts.h"
#include "common/owned.h"

namespace agentcheck {
namespace {

const wchar_t kPipeArea[] = L"pipe";
const wchar_t kLogArea[] = L"log";

// The pipe's intended entries, in order: the deny for network logons first.
struct pipe_entry {
    BYTE type;
    DWORD access;
    WELL_KNOWN_SID_TYPE who;
    const wchar_t* name;
};
// descriptor_difference compares these by position, so their order is part of the rule: the deny
// entry must come first, ahead of the allowed ones.
const pipe_entry kPipeEntries[] = {
    {ACCESS_DENIED_ACE_TYPE, FILE_ALL_ACCESS, WinNetworkSid, L"deny network logons"},
    {ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, WinLocalSystemSid, L"LocalSystem full access"},
    {ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, WinBuiltinAdministratorsSid,
     L"Administrators full access"},
    {ACCESS_ALLOWED_ACE_TYPE, contracts::kJobPipeClientAccess, WinAuthenticatedUserSid,
     L"authenticated users write"},
};
constexpr DWORD kPipeEntryCount = sizeof kPipeEntries / sizeof kPipeEntries[0];

// Empty when the descriptor is the intended one, else what differs.
std::wstring descriptor_difference(HANDLE pipe) {
    // GetSecurityInfo allocates descriptor, and dacl points into it; descriptor is handed to
    // release before any return below that uses dacl.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &dacl, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) return L"it could not be read (" + code_text(read) + L")";
    const owned::unique_local release(descriptor);
    if (!dacl) return L"it has a null DACL, which lets everyone in";
    // A count mismatch is reported before any entry is compared.
    if (dacl->AceCount != kPipeEntryCount) {
        return L"it has " + std::to_wstring(dacl->AceCount) + L" entries instead of " +
               std::to_wstring(kPipeEntryCount);
    }
    for (DWORD i = 0; i < kPipeEntryCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) return L"entry " + std::to_wstring(i + 1) + L" is unreadable";
        // Allowed and denied entries share one layout.
        const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        // Type, mask and well-known account must all match at that position; the first mismatch is
        // reported with a 1-based number.
        if (entry->Header.AceType != kPipeEntries[i].type ||
            entry->Mask != kPipeEntries[i].access ||
            !IsWellKnownSid(const_cast<DWORD*>(&entry->SidStart), kPipeEntries[i].who)) {
            return L"entry " + std::to_wstring(i + 1) + L" is not \"" + kPipeEntries[i].name +
                   L"\"";
        }
    }
    return L"";
}

}  // namespace

void check_pipe(report& out, const installation& found) {
    const std::wstring name = contracts::kJobPipeName;
    // Waiting for an instance does not connect to it.
    if (!WaitNamedPipeW(name.c_str(), 1) && GetLastError() == ERROR_FILE_NOT_FOUND) {
        out.fault(kPipeArea, name + L" does not exist: no job reaches the service",
                  found.service_pid ? L"net stop Agent, then net start Agent"
                                    : L"start the service: net start Agent");
        return;
    }
    // One connection without a message: the agent logs one failed read for it.
    owned::unique_file pipe(CreateFileW(name.c_str(),
                                        contracts::kJobPipeClientAccess | READ_CONTROL, 0, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    bool descriptor_readable = true;
    // READ_CONTROL is asked for so the descriptor can be read later; when that open is denied, the
    // retry uses client access alone and the descriptor check is marked as not possible.
    if (!pipe && GetLastError() == ERROR_ACCESS_DENIED) {
        descriptor_readable = false;
        pipe.reset(CreateFileW(name.c_str(), contracts::kJobPipeClientAccess, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    }
    if (!pipe) {
        const DWORD code = GetLastError();
        // All instances taken still counts as ok, since the pipe exists; which process serves it
        // stays unknown.
        if (code == ERROR_PIPE_BUSY) {
            out.ok(kPipeArea, name +
                                  L" exists and is busy with other clients; its server was "
                                  L"not checked");
        } else {
            out.fault(kPipeArea, name + L" exists but cannot be opened: " + code_text(code),
                      L"net stop Agent, then net start Agent");
        }
        return;
    }
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe.get(), &server)) {
        out.warning(kPipeArea,
                    name + L" exists; its server process could not be read (" +
                        code_text(GetLastError()) + L")",
                    L"compare with the service's process in Resource Monitor");
    } else if (server != found.service_pid) {
        // A different server ends the check here, since its descriptor is not the service's; a
        // service_pid of 0 is treated as a stopped service.
        out.fault(kPipeArea,
                  name + L" is served by process " + std::to_wstring(server) +
                      (found.service_pid
                           ? L", not by the service's process " + std::to_wstring(found.service_pid)
                           : std::wstring(L", while the service is not running")) +
                      L": jobs go to that other program",
                  L"end process " + std::to_wstring(server) +
                      L", then net stop Agent and net start Agent");
        return;
    } else {
        out.ok(kPipeArea, name + L" is served by the service's process " + std::to_wstring(server));
    }
    // The handle was opened without READ_CONTROL, so the descriptor is not read through it.
    if (!descriptor_readable) {
        out.warning(kPipeArea, L"its descriptor needs administrator rights to read",
                    L"run the check from an elevated command prompt");
        return;
    }
    const std::wstring difference = descriptor_difference(pipe.get());
    if (difference.empty()) {
        out.ok(kPipeArea,
               L"descriptor as intended: network logons denied, LocalSystem and "
               L"Administrators full access, authenticated users may only write");
    } else {
        out.fault(kPipeArea, L"descriptor is not the intended one: " + difference,
                  L"net stop Agent, then net start Agent (the service sets it when it creates "
                  L"the pipe)");
    }
}

void check_log(report& out) {
    // A missing directory and a missing log file are told apart: without the directory the log is
    // off, without the file it just has no entries yet.
    const DWORD attributes = GetFileAttributesW(kLogDir);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        out.warning(kLogArea,
                    L"c:\\tmp does not exist, so the log is off: no entry says why a job failed",
                    L"mkdir c:\\tmp, print again, then agentcheck --last; or agentcheck --job "
                    L"--log-on");
        return;
    }
    // A file or a reparse point in place of the directory is a fault, not a warning.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        out.fault(kLogArea,
                  L"c:\\tmp is not a plain directory (a file or a link), so nothing is written",
                  L"remove it, then mkdir c:\\tmp");
        return;
    }
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, so the attribute
    // test below sees it; the wide sharing lets writers keep working meanwhile.
    const owned::unique_file file(
        CreateFileW(kLogFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            out.ok(kLogArea, L"on (c:\\tmp exists); c:\\tmp\\log has no entries yet");
        } else {
            out.warning(kLogArea,
                        L"on; c:\\tmp\\log could not be read (" + code_text(GetLastError()) + L")",
                        L"run the check from an elevated command prompt");
        }
        return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    GetFileInformationByHandle(file.get(), &info);
    // A second hard link counts like a link: nNumberOfLinks above 1.
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
        info.nNumberOfLinks > 1) {
        out.fault(kLogArea,
                  L"c:\\tmp\\log is a link, a directory or has a second name, so "
                  L"nothing is written",
                  L"delete it (the next entry starts a new one)");
        return;
    }
    // The size comes in two 32-bit halves; high 1 and low 0 make 4294967296 bytes.
    const ULONGLONG size = (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.ok(kLogArea, L"on; c:\\tmp\\log holds " + std::to_wstring(size) + L" bytes");
    // Writers lock one byte far beyond the data while they append; a lock that
    // stays over it makes them drop their entries.
    OVERLAPPED far_end{};
    // Probes one byte far beyond any data, where the writers lock; taking it at once and releasing
    // it shows no writer holds it now.
    far_end.Offset = 0xFFFFFFF0u;
    far_end.OffsetHigh = 0x7FFFFFFFu;
    bool held = true;
    // Up to five tries 20 ms apart, so a writer's brief lock during an append can pass; only a
    // lock held through all of them is reported.
    for (int attempt = 0; attempt < 5 && held; ++attempt) {
        if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                       &far_end)) {
            UnlockFileEx(file.get(), 0, 1, 0, &far_end);
            held = false;
        } else if (GetLastError() != ERROR_LOCK_VIOLATION) {
            held = false;  // no locks here: nothing can hold one
        } else {
            Sleep(20);
        }
    }
    if (held) {
        out.warning(kLogArea,
                    L"another process holds a lock over c:\\tmp\\log: new entries are dropped",
                    L"end the program that holds the log open (Resource Monitor, Associated "
                    L"Handles, \"c:\\tmp\\log\")");
    }
    // Only the last kTailBytes, 4 MiB, are searched, so older drop reports are not counted.
    const size_t dropped = count_drop_reports(read_log_tail(kTailBytes));
    if (dropped) {
        out.warning(
            kLogArea,
            std::to_wstring(dropped) + L" entries of the log report entries that were dropped",
            L"find the program that locks c:\\tmp\\log, or read the entries around them");
    }
}

}  // namespace agentcheck
