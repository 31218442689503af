#include "agent/Service/job/job_env.h"

#include <cstdlib>

#include "agent/Service/job/client_tokens.h"
#include "common/owned.h"
#include "support/log_reader.h"

namespace service_tests {

const wchar_t kPrinter[] = L"P1";
const wchar_t kSettingsKey[] = L"TavirelServiceTest";

// Members are built in declaration order, so sessions_ exists before state_. state_ gets the
// printer and its settings key joined by ';'.
job_env::job_env(const wchar_t* name)
    : sessions_({{1, WTSActive, L"alice"}}, 1),
      state_({std::wstring(kPrinter) + L";" + kSettingsKey}),
      scratch_(name),
      settings_(HKEY_LOCAL_MACHINE, std::wstring(L"Software\\") + kSettingsKey),
      token_(own_token()) {
    install_dir_ = scratch_.file(L"install");
    test_support::install_standins(install_dir_, {{L"progress_standin.exe", L"progress.exe"},
                                                  {L"converter_standin.exe", L"jobdisp.exe"},
                                                  {L"winrelay.exe", L"winrelay.exe"},
                                                  {L"client_standin.exe", L"client.exe"}});

    record_file_ = scratch_.file(L"started.txt");
    settings_.set_dword(L"Allow self session", 1);
    settings_.set_string(L"Installation Directory", install_dir_);
    settings_.set_string(L"Client Application",
                         install_dir_ + L"\\client.exe -record " + record_file_);
    settings_.set_dword(L"Transfer Mode", 0);
    settings_.set_string(L"Target window title", L"Service test target");
    settings_.set_dword(L"Message ID", 7);
    settings_.set_string(L"Output Directory", scratch_.path());

    // This must follow the assignment of record_file_, because add_job_ini() writes record_file_
    // into the ini's role sections.
    job_ini_ = add_job_ini(L"job");
    // This is the same path that add_job_ini(L"job") wrote as File0 and filled with spool data.
    spool_file_ = scratch_.file(L"job.emf");
    // Clearing here means a test reads only log lines from its own actions, not from this setup.
    test_support::clear_log();
}

job_env::~job_env() { end_started_programs(); }

std::wstring job_env::add_job_ini(const std::wstring& name) {
    const std::wstring ini = scratch_.file(name + L".ini");
    const std::wstring spool = scratch_.file(name + L".emf");
    test_support::write_file(spool, "spool data");
    WritePrivateProfileStringW(L"Spool", L"Type", L"EMF", ini.c_str());
    WritePrivateProfileStringW(L"Spool", L"File0", spool.c_str(), ini.c_str());
    // Both roles record into one file, so a single read gives the start order across roles.
    for (const wchar_t* role : {L"progress", L"converter"}) {
        WritePrivateProfileStringW(role, L"Record", record_file_.c_str(), ini.c_str());
    }
    return ini;
}

void job_env::set_job(const wchar_t* section, const wchar_t* key, const std::wstring& value) {
    WritePrivateProfileStringW(section, key, value.c_str(), job_ini_.c_str());
}

std::string job_env::records() const { return test_support::read_file(record_file_); }

bool job_env::wait_for_record(const std::string& text, DWORD timeout_ms) const {
    return test_support::wait_for_text(record_file_, text, timeout_ms);
}

// Builds "printer;job ini;user", for example "P1;<scratch>\job.ini;alice".
std::wstring job_env::message(const std::wstring& user) const {
    return std::wstring(kPrinter) + L";" + job_ini_ + L";" + user;
}

void job_env::end_started_programs() const {
    for (const test_support::standin_start& start :
         test_support::parse_standin_records(records())) {
        // If the process has already exited, OpenProcess fails, the handle stays empty and that
        // entry is skipped.
        const owned::unique_handle process(OpenProcess(PROCESS_TERMINATE, FALSE, start.pid));
        if (process) TerminateProcess(process.get(), 1);
    }
}

}  // namespace service_tests
