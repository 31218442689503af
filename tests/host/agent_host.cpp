#include "host/agent_host.h"

#include <winternl.h>
#include <winsvc.h>

#include <algorithm>

#include "jobsend/pipe_client.h"
#include "support/support.h"

namespace reliability {

// Members are built in declaration order, so service_, the last member, installs the service only
// after the paths and registry holders exist.
agent_host::agent_host(const std::wstring& root,
                       const std::vector<test_support::standin_program>& programs)
    : root_(root),
      install_(root + L"\\install"),
      jobs_(root + L"\\jobs"),
      service_(test_support::beside_exe(L"agent.exe")) {
    // The result is ignored, so a jobs folder that already exists does not stop construction.
    CreateDirectoryW(jobs_.c_str(), nullptr);
    test_support::install_standins(install_, programs);
    // Every start of progress.exe (whichever stand-in it is) adds a line here.
    const std::wstring beside = install_ + L"\\progress.ini";
    WritePrivateProfileStringW(L"progress", L"Record", progress_record().c_str(), beside.c_str());
    WritePrivateProfileStringW(L"converter", L"Record", progress_record().c_str(), beside.c_str());
    // The count starts at zero, so the service sees no printers until add_printer_value raises it.
    config_.set_count(0);
}

std::wstring agent_host::progress_record() const { return root_ + L"\\progress-starts.txt"; }

// Counts newline characters, so a last line without one is not counted: "a\nb\n" gives 2, "a\nb"
// gives 1.
DWORD agent_host::progress_starts() const {
    const std::string lines = test_support::read_file(progress_record());
    return static_cast<DWORD>(std::count(lines.begin(), lines.end(), '\n'));
}

// The service is stopped and waited on before the programs it started are ended. Both results are
// ignored, so destruction always goes on.
agent_host::~agent_host() {
    stop();
    wait_for(SERVICE_STOPPED);
    end_job_programs();
}

// Printer numbers start at 1 and follow the call order. The value is written before the count is
// raised, so the count never names a missing value. First call: printer 1, then count 1.
void agent_host::add_printer_value(const std::wstring& value) {
    ++printer_count_;
    config_.set_printer(printer_count_, value);
    config_.set_count(printer_count_);
}

// Each key is held by a unique_ptr, so the returned reference stays valid when settings_
// reallocates. Each key lives as long as the host.
test_support::scratch_key& agent_host::add_printer(const std::wstring& name,
                                                   const std::wstring& settings_key) {
    add_printer_value(name + L";" + settings_key);
    settings_.push_back(std::make_unique<test_support::scratch_key>(HKEY_LOCAL_MACHINE,
                                                                    L"Software\\" + settings_key));
    test_support::scratch_key& key = *settings_.back();
    key.set_dword(L"Allow domain session", 1);
    key.set_dword(L"Allow self session", 1);
    key.set_string(L"Installation Directory", install_);
    key.set_dword(L"Preprocessing: Enabled", 0);
    key.set_string(L"Preprocessing: Application", install_ + L"\\preproc.exe");
    key.set_string(L"Client Application", install_ + L"\\client.exe");
    key.set_dword(L"Transfer Mode", 2);
    key.set_string(L"Target window title", L"Reliability Target");
    key.set_dword(L"Message ID", 7);
    key.set_dword(L"Timeout", 2000);
    key.set_string(L"Output Directory", jobs_);
    return key;
}

// Returns false at once when the start request itself fails.
bool agent_host::start() {
    if (!service_.start()) return false;
    // A start that fails reports running and then stopped: stop waiting then.
    DWORD state = SERVICE_STOPPED;
    // Polls for up to 30 s until the state is stopped, or running with the pipe available within
    // 100 ms on that poll. state keeps the last reading, and that reading decides the result.
    eventually([&] {
        state = service_.status().dwCurrentState;
        return state == SERVICE_STOPPED ||
               (state == SERVICE_RUNNING && job_pipe::wait_for_pipe(100));
    });
    return state == SERVICE_RUNNING;
}

bool agent_host::stop() { return service_.stop(); }

bool agent_host::running() const { return service_.status().dwCurrentState == SERVICE_RUNNING; }

bool agent_host::wait_for(DWORD state, DWORD timeout_ms) const {
    return service_.wait_for(state, timeout_ms);
}

DWORD agent_host::pid() const { return service_.pid(); }

namespace {

// The system's list of open handles (information class 64), declared here as
// the cross-compiler's headers lack it.
constexpr SYSTEM_INFORMATION_CLASS kExtendedHandleInformation =
    static_cast<SYSTEM_INFORMATION_CLASS>(64);
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

// One entry of the system handle list. The buffer is read through this struct, so field order and
// sizes must stay as they are.
struct handle_entry {
    PVOID object;
    ULONG_PTR process_id;
    ULONG_PTR handle_value;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG handle_attributes;
    ULONG reserved;
};

// The header is followed by count entries. handles[1] only marks where that run begins and is
// indexed past its declared size.
struct handle_list {
    ULONG_PTR count;
    ULONG_PTR reserved;
    handle_entry handles[1];
};

// Queries a system information class into a buffer that grows until it fits.
bool query_system(SYSTEM_INFORMATION_CLASS what, std::vector<BYTE>& into) {
    // The first attempt uses 256 KiB.
    into.resize(1 << 18);
    for (;;) {
        ULONG needed = 0;
        const NTSTATUS status =
            NtQuerySystemInformation(what, into.data(), static_cast<ULONG>(into.size()), &needed);
        // Any status other than a length mismatch ends the loop, and a non-negative status counts
        // as success.
        if (status != kInfoLengthMismatch) return status >= 0;
        // Doubles the buffer, or takes needed plus 4096 when doubling falls short: 262144 with
        // needed 600000 becomes 604096.
        into.resize(into.size() * 2 > needed ? into.size() * 2 : needed + 4096);
    }
}

// An event of our own, listed with the type index the system gives events.
const HANDLE event_probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);

// Finds the probe's entry by this process's id and the probe's handle value, and takes its type
// index. The static keeps the first index found, so later calls skip the scan; 0 means none found
// yet.
USHORT event_type_index(const handle_list* list) {
    static USHORT index = 0;
    const auto probe = reinterpret_cast<ULONG_PTR>(event_probe);
    for (ULONG_PTR i = 0; index == 0 && i < list->count; ++i) {
        if (list->handles[i].process_id == GetCurrentProcessId() &&
            list->handles[i].handle_value == probe) {
            index = list->handles[i].object_type_index;
        }
    }
    return index;
}

// Open handles of one process, and how many of them are events; false when
// the system does not list them.
bool count_handles(DWORD pid, process_figures& out) {
    std::vector<BYTE> buffer;
    if (!query_system(kExtendedHandleInformation, buffer)) return false;
    const auto* list = reinterpret_cast<const handle_list*>(buffer.data());
    // The type index is looked up in the same snapshot that is counted, so the probe's entry and
    // the counted handles agree.
    const USHORT event_type = event_type_index(list);
    // Both counts are reset only after the query succeeds; on a false return, out is left as it
    // was.
    out.handles = 0;
    out.events = 0;
    for (ULONG_PTR i = 0; i < list->count; ++i) {
        if (list->handles[i].process_id != pid) continue;
        ++out.handles;
        if (list->handles[i].object_type_index == event_type) ++out.events;
    }
    return true;
}

}  // namespace

// Returns false when there is no service process, or when its id is not in the process list.
// progress_starts is filled in first, so it is set even when the call fails.
bool agent_host::figures(process_figures& out) const {
    const DWORD id = pid();
    if (id == 0) return false;
    out.progress_starts = progress_starts();
    // Wine answers GetProcessHandleCount and GetProcessMemoryInfo with zeros for
    // another process; the system's lists carry the figures.
    std::vector<BYTE> list;
    if (!query_system(SystemProcessInformation, list)) return false;
    // Walks the list by each entry's NextEntryOffset; an offset of 0 marks the last entry.
    for (size_t at = 0;;) {
        const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(&list[at]);
        if (reinterpret_cast<ULONG_PTR>(process->UniqueProcessId) == id) {
            out.private_bytes = process->VirtualMemoryCounters.PagefileUsage;  // commit charge

            // The process list's count is the size of the handle table, which
            // grows in steps: count the open handles where they are listed.
            if (!count_handles(id, out)) out.handles = process->HandleCount;
            return true;
        }
        if (process->NextEntryOffset == 0) return false;
        at += process->NextEntryOffset;
    }
}

std::wstring agent_host::make_job(const std::wstring& name, const std::string& extra) const {
    const std::wstring ini = jobs_ + L"\\" + name + L".ini";
    write_job(ini, extra);
    return ini;
}

// The spool file is written before the ini, so the ini never names a file that is not there yet.
// File0 carries the spool path converted to narrow text.
void agent_host::write_job(const std::wstring& ini, const std::string& extra) {
    const std::wstring spool = spool_of(ini);
    test_support::write_file(spool, "spool data");
    const std::string text =
        "[Spool]\r\nType=EMF\r\nFile0=" + test_support::to_narrow(spool) + "\r\n" + extra;
    test_support::write_file(ini, text);
}

// Drops the last four characters, taken to be ".ini", and adds ".emf": C:\jobs\a.ini becomes
// C:\jobs\a.emf.
std::wstring agent_host::spool_of(const std::wstring& ini) {
    return ini.substr(0, ini.size() - 4) + L".emf";
}

bool agent_host::run_job(const std::wstring& printer, const std::wstring& name,
                         DWORD timeout_ms) const {
    const std::wstring ini = make_job(name);
    // The converter stand-in records its start beside the job ini file.
    const std::wstring converter_record = ini + L".converter.txt";
    // The message is "printer;ini;alice". The wait is skipped when sending fails, and it needs
    // both the spool file gone and the converter record present.
    return send_message(printer + L";" + ini + L";alice") &&
           eventually(
               [&] {
                   return !test_support::file_exists(spool_of(ini)) &&
                          test_support::file_exists(converter_record);
               },
               timeout_ms);
}

bool agent_host::warm_up(const std::wstring& printer) const {
    std::vector<std::wstring> jobs;
    // Sixteen jobs with each converter delayed 300 ms so they overlap, alternating alice on even
    // and bob on odd indexes. The loop stops at the first failed send.
    for (int i = 0; i < 16; ++i) {
        jobs.push_back(
            make_job(L"warm-up-" + std::to_wstring(i), "[converter]\r\nDelayMs=300\r\n"));
        // Two users: one user's jobs alone hold at most half of the pool.
        const wchar_t* user = i % 2 ? L";bob" : L";alice";
        if (!send_message(printer + L";" + jobs.back() + user)) return false;
    }
    // Waits for each spool file in turn, up to 30 s apiece, and gives up at the first one still
    // there.
    for (const std::wstring& ini : jobs) {
        if (!eventually([&] { return !test_support::file_exists(spool_of(ini)); })) return false;
    }
    return true;
}

void agent_host::end_job_programs() const { test_support::end_programs_under(install_); }

// Only a complete send counts; every other send_result gives false.
bool send_bytes(const void* bytes, DWORD size, DWORD timeout_ms) {
    return job_pipe::send(bytes, size, timeout_ms) == job_pipe::send_result::sent;
}

// Sends the UTF-16 characters without a terminator: "a;b" goes out as 6 bytes.
bool send_message(const std::wstring& text, DWORD timeout_ms) {
    return send_bytes(text.data(), static_cast<DWORD>(text.size() * sizeof(wchar_t)), timeout_ms);
}

bool back_to_baseline(const agent_host& agent, const process_figures& baseline,
                      process_figures* last) {
    process_figures now;
    const bool back = eventually(
        [&] {
            // A failed read counts as not yet back, and polling goes on.
            if (!agent.figures(now)) return false;
            // Each progress window started since the baseline allows one more event handle.
            const DWORD idle_waits = now.progress_starts - baseline.progress_starts;
            // Non-event handles and events are checked apart. With a baseline of 120 handles, 30
            // events and 3 new progress starts, up to 94 non-event handles and 37 events pass.
            return now.handles - now.events <= baseline.handles - baseline.events + kSlackHandles &&
                   now.events <= baseline.events + idle_waits + kSlackHandles &&
                   now.private_bytes <= baseline.private_bytes + kSlackPrivateBytes;
        },
        5000);
    // *last gets the final figures read, whether or not the wait succeeded.
    if (last) *last = now;
    return back;
}

// Example: "handles 120 -> 124 (events 30 -> 33), private bytes 1000 -> 2000".
std::string describe(const process_figures& before, const process_figures& after) {
    return "handles " + std::to_string(before.handles) + " -> " + std::to_string(after.handles) +
           " (events " + std::to_string(before.events) + " -> " + std::to_string(after.events) +
           "), private bytes " + std::to_string(before.private_bytes) + " -> " +
           std::to_string(after.private_bytes);
}

}  // namespace reliability
