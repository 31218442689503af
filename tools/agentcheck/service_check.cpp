// The service Agent as the service control manager holds it, and the program
// it runs: which registry view that program reads follows from its machine.
#include <windows.h>
#include <winsvc.h>

#include <vector>

#include "agentcheck/checks.h"
#include "common/contracts.h"
#include "common/owned.h"

namespace agentcheck {
namespace {

// Area label under which every line of the service check is reported.
const wchar_t kArea[] = L"service";
const wchar_t kProductName[] = L"Corvix TIF Printer";

// A 64-bit build can only run on 64-bit Windows. A 32-bit build asks IsWow64Process whether it
// runs under WOW64. If that call fails, the result is false and Windows is treated as 32-bit.
bool running_on_64bit_windows() {
#ifdef _WIN64
    return true;
#else
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
#endif
}

// The program path of a service command line: the quoted part, or the text up
// to the first blank that ends an existing file.
std::wstring program_of(const std::wstring& command, bool& quoted_path) {
    // A leading quote makes the program the text up to the next quote; without a closing quote the
    // rest of the line is taken. Example: "C:\A B\agent.exe" -x gives C:\A B\agent.exe.
    quoted_path = !command.empty() && command[0] == L'"';
    if (quoted_path) {
        const size_t end = command.find(L'"', 1);
        return command.substr(1, end == std::wstring::npos ? std::wstring::npos : end - 1);
    }
    // Example: for C:\Program Files\Agent\agent.exe -run the heads tried are C:\Program, then
    // C:\Program Files\Agent\agent.exe. The first head that GetFileAttributesW accepts is
    // returned, and an existing folder is accepted too. When no head exists the whole command is
    // returned, so the caller's existence test reports it.
    for (size_t blank = command.find(L' '); blank != std::wstring::npos;
         blank = command.find(L' ', blank + 1)) {
        const std::wstring head = command.substr(0, blank);
        if (GetFileAttributesW(head.c_str()) != INVALID_FILE_ATTRIBUTES) return head;
    }
    return command;
}

// The machine field of a program's PE header; 0 when it is not a program.
WORD machine_of(const std::wstring& path) {
    // Reads only the DOS header, then the signature and file header at e_lfanew. Any open, seek,
    // read or signature failure yields 0, which machine_name shows as not a Windows program.
    const owned::unique_file file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                              OPEN_EXISTING, 0, nullptr));
    if (!file) return 0;
    IMAGE_DOS_HEADER dos{};
    DWORD read = 0;
    if (!ReadFile(file.get(), &dos, sizeof dos, &read, nullptr) || read != sizeof dos ||
        dos.e_magic != IMAGE_DOS_SIGNATURE) {
        return 0;
    }
    LARGE_INTEGER at{};
    at.QuadPart = dos.e_lfanew;
    DWORD signature = 0;
    IMAGE_FILE_HEADER header{};
    if (!SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN) ||
        !ReadFile(file.get(), &signature, sizeof signature, &read, nullptr) ||
        signature != IMAGE_NT_SIGNATURE ||
        !ReadFile(file.get(), &header, sizeof header, &read, nullptr) || read != sizeof header) {
        return 0;
    }
    return header.Machine;
}

// One string of the file's version resource (US English, Unicode).
std::wstring version_string(const std::vector<BYTE>& info, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    // A missing string, or one of length 0, comes back empty; check_program then counts it as a
    // mismatch.
    if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return L"";
    return static_cast<const wchar_t*>(value);
}

std::vector<BYTE> version_info(const std::wstring& path) {
    DWORD ignored = 0;
    // Size 0 means the file has no version resource or could not be read. The returned vector is
    // then empty, and callers test that with info.empty().
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<BYTE> info(size);
    if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, info.data())) info.clear();
    return info;
}

// Start types without their own word, such as SERVICE_SYSTEM_START, show as their number, e.g.
// "type 1".
std::wstring start_name(DWORD start) {
    switch (start) {
        case SERVICE_AUTO_START:
            return L"automatic";
        case SERVICE_DEMAND_START:
            return L"manual";
        case SERVICE_DISABLED:
            return L"disabled";
        default:
            return L"type " + std::to_wstring(start);
    }
}

std::wstring state_name(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return L"stopped";
        case SERVICE_START_PENDING:
            return L"starting";
        case SERVICE_STOP_PENDING:
            return L"stopping";
        case SERVICE_RUNNING:
            return L"running";
        default:
            return L"state " + std::to_wstring(state);
    }
}

// Accepts three spellings of the system account, compared case-insensitively, since the service
// control manager may hold any of them.
bool is_local_system(const std::wstring& account) {
    return lstrcmpiW(account.c_str(), L"LocalSystem") == 0 ||
           lstrcmpiW(account.c_str(), L".\\LocalSystem") == 0 ||
           lstrcmpiW(account.c_str(), L"NT AUTHORITY\\SYSTEM") == 0;
}

void check_program(report& out, installation& found, const std::wstring& command) {
    bool quoted_path = false;
    const std::wstring program = program_of(command, quoted_path);
    // The path is recorded before it is tested, so later checks see it even when the file is
    // missing. agent_machine is set only when the file exists, and choose_view reads it
    // afterwards.
    found.agent_program = program;
    // This is only a warning, since such a path still runs. The suggested binPath holds just the
    // quoted program, without the command's arguments.
    if (!quoted_path && program.find(L' ') != std::wstring::npos) {
        out.warning(kArea,
                    L"program path " + command +
                        L" holds a blank and is not quoted: Windows tries each blank as the "
                        L"end of the program's name, so a program planted there runs as "
                        L"LocalSystem",
                    L"sc config Agent binPath= \"\\\"" + program + L"\\\"\"");
    }
    if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
        out.fault(
            kArea,
            L"program " + quoted(program) + L" does not exist (" + code_text(GetLastError()) + L")",
            L"run install.cmd again, or the Windows Installer package's repair");
        return;
    }
    found.agent_machine = machine_of(program);
    const std::vector<BYTE> info = version_info(program);
    const std::wstring product = version_string(info, L"ProductName");
    const std::wstring original = version_string(info, L"OriginalFilename");
    const std::wstring described =
        quoted(program) + L", version " +
        (info.empty() ? std::wstring(L"unknown") : version_string(info, L"FileVersion")) + L", " +
        machine_name(found.agent_machine);
    // Both must match: the ProductName string, and the original file name compared
    // case-insensitively with agent.exe. A file without a version resource has empty strings and
    // fails here.
    if (product != kProductName || lstrcmpiW(original.c_str(), L"agent.exe") != 0) {
        out.fault(kArea, L"program " + described + L" is not this product's agent.exe",
                  L"another product uses the service name Agent: remove it, then install "
                  L"this package");
        return;
    }
    out.ok(kArea, L"program " + described);
}

// The registry view of the installed agent's architecture: the 32-bit view
// for an x86 agent on 64-bit Windows, else the 64-bit (native) view. Without
// an agent, the view of this check's own architecture.
void choose_view(installation& found) {
    // Example: an x86 agent on 64-bit Windows gives view KEY_WOW64_32KEY and other_view
    // KEY_WOW64_64KEY. On 32-bit Windows there is one view only, so other_view is 0.
    const bool wide_windows = running_on_64bit_windows();
    bool agent_32 = found.agent_machine == IMAGE_FILE_MACHINE_I386;
    // Machine 0 means no agent program was read, so the build's own architecture stands in.
    if (found.agent_machine == 0) {
#ifdef _WIN64
        agent_32 = false;
#else
        agent_32 = true;
#endif
    }
    if (!wide_windows) {
        found.view = KEY_WOW64_32KEY;
        found.other_view = 0;
        return;
    }
    found.view = agent_32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    found.other_view = agent_32 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

void check_state(report& out, installation& found, SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
        out.warning(kArea, L"its state could not be read (" + code_text(GetLastError()) + L")",
                    L"run the check from an elevated command prompt");
        return;
    }
    DWORD exit = status.dwWin32ExitCode;
    // A service that reports ERROR_SERVICE_SPECIFIC_ERROR keeps its real reason in
    // dwServiceSpecificExitCode, so that code is shown instead.
    if (exit == ERROR_SERVICE_SPECIFIC_ERROR) exit = status.dwServiceSpecificExitCode;
    if (status.dwCurrentState == SERVICE_RUNNING) {
        found.service_pid = status.dwProcessId;
        out.ok(kArea, L"running, process " + std::to_wstring(status.dwProcessId));
        return;
    }
    const std::wstring state = state_name(status.dwCurrentState);
    // Pending and any other non-stopped states keep the process id and only warn, because the
    // state is passing.
    if (status.dwCurrentState != SERVICE_STOPPED) {
        found.service_pid = status.dwProcessId;
        out.warning(kArea, state + L", process " + std::to_wstring(status.dwProcessId),
                    L"wait a few seconds and check again");
        return;
    }
    out.fault(kArea, L"stopped; exit code of its last stop: " + code_text(exit),
              exit == 0 ? L"net start Agent"
                        : L"mkdir c:\\tmp, net start Agent, then read c:\\tmp\\log (a start that "
                          L"fails logs why: most often the printer table, see below)");
}

}  // namespace

void check_service(report& out, installation& found) {
    // Only connect and query rights are asked for, so config and status are read without changing
    // the service. When the manager cannot be opened, no service is opened, and the code read
    // below is the manager's failure.
    const owned::unique_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    const owned::unique_service service(
        manager ? OpenServiceW(manager.get(), contracts::kServiceName,
                               SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS)
                : nullptr);
    if (!service) {
        const DWORD code = GetLastError();
        if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
            out.fault(kArea, L"the service Agent is not installed",
                      L"run install.cmd from an elevated command prompt, or install the Windows "
                      L"Installer package");
        } else {
            out.warning(kArea, L"the service Agent could not be opened (" + code_text(code) + L")",
                        L"run the check from an elevated command prompt");
        }
        // The view is still chosen so that later registry checks have one. check_program has not
        // run here, so agent_machine was not set by this call.
        choose_view(found);
        return;
    }
    found.service_found = true;
    DWORD needed = 0;
    // This first call has no buffer; its expected failure only fills needed with the size the
    // configuration takes.
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    // If needed stays 0, the structure's own size is used, so config still points at real storage.
    std::vector<BYTE> buffer(needed ? needed : sizeof(QUERY_SERVICE_CONFIGW));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size()), &needed)) {
        out.warning(kArea,
                    L"its configuration could not be read (" + code_text(GetLastError()) + L")",
                    L"run the check from an elevated command prompt");
        choose_view(found);
        // The state is reported even though the configuration could not be read.
        check_state(out, found, service.get());
        return;
    }
    const std::wstring command = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
    out.ok(kArea, L"installed, runs " + command);
    check_program(out, found, command);
    // Must follow check_program, which sets agent_machine that choose_view reads.
    choose_view(found);

    const std::wstring start = start_name(config->dwStartType);
    // Only automatic start passes. Disabled is a fault because the service never runs; manual and
    // any other type only warn.
    if (config->dwStartType == SERVICE_AUTO_START) {
        out.ok(kArea, L"start type " + start);
    } else if (config->dwStartType == SERVICE_DISABLED) {
        out.fault(kArea, L"start type " + start + L": it never runs",
                  L"sc config Agent start= auto, then net start Agent");
    } else {
        out.warning(kArea, L"start type " + start + L": it does not start with Windows",
                    L"sc config Agent start= auto");
    }
    // A null account becomes empty, which is_local_system rejects, so it is reported as a fault.
    const std::wstring account = config->lpServiceStartName ? config->lpServiceStartName : L"";
    if (is_local_system(account)) {
        out.ok(kArea, L"account " + account);
    } else {
        out.fault(kArea,
                  L"account " + quoted(account) +
                      L": it needs LocalSystem to find users' sessions and start their programs",
                  L"sc config Agent obj= LocalSystem, then restart the service");
    }
    check_state(out, found, service.get());
}

std::wstring view_name(REGSAM view) {
    // Any view other than KEY_WOW64_32KEY, 0 included, is named the 64-bit view.
    return view == KEY_WOW64_32KEY ? L"32-bit registry view" : L"64-bit registry view";
}

std::wstring machine_name(WORD machine) {
    switch (machine) {
        case IMAGE_FILE_MACHINE_I386:
            return L"x86";
        case IMAGE_FILE_MACHINE_AMD64:
            return L"x64";
        case 0:
            return L"not a Windows program";
        default:
            return L"machine " + std::to_wstring(machine);
    }
}

std::wstring error_text(DWORD code) {
    wchar_t* text = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes FormatMessageW allocate the text and store its address
    // through the cast pointer. unique_local releases that buffer.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    const owned::unique_local release(text);
    std::wstring meaning = length ? std::wstring(text, length) : std::wstring();
    // Texts written for an insert name it "%1".
    for (size_t at = meaning.find(L"%1"); at != std::wstring::npos; at = meaning.find(L"%1")) {
        meaning.replace(at, 2, L"the program");
    }
    // Trailing line breaks, blanks and periods go, so the text fits inside parentheses in
    // code_text. Example: "The system cannot find the file specified.\r\n" becomes "The system
    // cannot find the file specified".
    while (!meaning.empty() && (meaning.back() == L'\n' || meaning.back() == L'\r' ||
                                meaning.back() == L' ' || meaning.back() == L'.')) {
        meaning.pop_back();
    }
    return meaning.empty() ? L"no text for this code" : meaning;
}

std::wstring code_text(DWORD code) {
    // Example: code 2 gives "code 2 (The system cannot find the file specified)".
    return L"code " + std::to_wstring(code) + L" (" + error_text(code) + L")";
}

}  // namespace agentcheck
