// agentcheck.exe run against the real service "Agent" and the real registry:
// a healthy installation, then one broken thing at a time, each named with
// its advice and the right exit code.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/contracts.h"
#include "common/owned.h"
#include "fakes/printer_config.h"
#include "host/agent_host.h"
#include "support/support.h"

namespace {

using test_support::beside_exe;
using test_support::read_file;
using test_support::scratch_key;
using test_support::to_wide;

// The printer added to the host; the other-view table writes it as the text before the semicolon.
const wchar_t kPrinter[] = L"Check Printer";
// The settings key name paired with the printer; expected outputs name it as the settings key.
const wchar_t kKeyName[] = L"Tavirel\\CheckTest";
// Outside c:\tmp, which one case takes away.
const wchar_t kRoot[] = L"c:\\agentcheck-tests";
// Where take_log_dir_away moves c:\tmp, and where restore_log_dir takes it back from.
const wchar_t kLogDirAway[] = L"c:\\tmp-agentcheck-away";

#ifdef _WIN64
// The registry view the agent does not read: the 32-bit view in a 64-bit build, the 64-bit view in
// a 32-bit one.
const REGSAM kOtherView = KEY_WOW64_32KEY;
#else
const REGSAM kOtherView = KEY_WOW64_64KEY;
#endif

// exit_code stays -1 when agentcheck did not start or did not end in time; output then holds the
// start error or whatever the file got.
struct check_result {
    int exit_code = -1;
    std::string output;
};

// One installation: the service with one printer whose settings are sound,
// started automatically, the log on. Cases break one thing of it.
class installation {
public:
    // folder_ is declared before host_, so the scratch directory exists before the host installs
    // into it; settings_ points into the host.
    installation()
        : folder_(test_support::scratch_dir::at(kRoot)),
          host_(std::make_unique<reliability::agent_host>(folder_.path())),
          settings_(&host_->add_printer(kPrinter, kKeyName)) {
        test_support::ensure_log_dir();
        // The cases that run a job set this back to 1.
        settings_->set_dword(L"Allow self session", 0);
    }
    ~installation() {
        // The service goes before the log directory is restored, and before folder_ removes its
        // files in its own destructor.
        host_.reset();
        restore_log_dir();
    }

    // False when the service does not start or its start type cannot be changed to automatic.
    bool start() { return host_->start() && set_start_type(SERVICE_AUTO_START); }

    reliability::agent_host& host() { return *host_; }
    scratch_key& settings() { return *settings_; }
    std::wstring program(const wchar_t* name) const { return host_->install_dir() + L"\\" + name; }

    // Stops and deletes the service with its configuration.
    void remove_service() {
        // Cleared first so that nothing goes through a pointer into the destroyed host afterwards.
        settings_ = nullptr;
        host_.reset();
    }

    // A printer table in the registry view that the agent does not read.
    void write_other_view_table() { other_view_ = std::make_unique<other_view_table>(); }

    // Records whether the move succeeded, so restore_log_dir moves back only a folder that was
    // really moved.
    void take_log_dir_away() { log_dir_away_ = MoveFileW(L"c:\\tmp", kLogDirAway) != FALSE; }

    // Per-user copy of the settings key in the test user's hive.
    scratch_key& user_copy() {
        // Made in HKEY_USERS under the test process's user SID; a second call replaces the copy
        // made by the first.
        user_copy_ = std::make_unique<scratch_key>(
            HKEY_USERS, test_support::process_user_sid() + L"\\Software\\" + kKeyName);
        return *user_copy_;
    }

    check_result run(const std::wstring& arguments) const {
        // Named afresh for every run of the program: a process that inherited an
        // earlier run's output (Wine's background ones may) keeps its file.
        static int runs = 0;
        const std::wstring output = folder_.file(L"check-" + std::to_wstring(++runs) + L".txt");
        check_result result;
        // The handle is made inheritable so that the child can write its standard output and error
        // to it.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const owned::unique_file file(CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                                  &inherit, CREATE_ALWAYS, 0, nullptr));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = file.get();
        startup.hStdError = file.get();
        PROCESS_INFORMATION started{};
        // When the file could not be made, start_process is never called, so the reported error is
        // the one from creating the file.
        if (!file ||
            !test_support::start_process(L"\"" + beside_exe(L"agentcheck.exe") + L"\" " + arguments,
                                         true, startup, started)) {
            result.output = "agentcheck did not start: error " + std::to_string(GetLastError());
            return result;
        }
        // Both handles are owned here, so they are closed on every return.
        const owned::unique_handle process(started.hProcess);
        const owned::unique_handle thread(started.hThread);
        DWORD code = 0;
        // The longest run waits up to a minute for a test job.
        if (WaitForSingleObject(process.get(), 180000) == WAIT_OBJECT_0 &&
            GetExitCodeProcess(process.get(), &code)) {
            result.exit_code = static_cast<int>(code);
        }
        // The output is read even after a timeout, so a failed expectation shows how far
        // agentcheck got.
        result.output = read_file(output);
        return result;
    }

private:
    // count 1 and printer1 in the other view, removed again with the object.
    class other_view_table {
    public:
        other_view_table() {
            // KEY_ALL_ACCESS combined with kOtherView opens the server configuration key in the
            // other registry view, making it when it is missing.
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, contracts::kServerConfigKey, 0, nullptr, 0,
                            KEY_ALL_ACCESS | kOtherView, nullptr, key_.put(), nullptr);
            const DWORD count = 1;
            // The value in the form the expected output asks for: printer name, semicolon,
            // settings key name.
            const std::wstring printer = std::wstring(kPrinter) + L";" + kKeyName;
            RegSetValueExW(key_.get(), contracts::kPrinterCountValue, 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&count), sizeof count);
            RegSetValueExW(key_.get(), test_support::printer_config::value_name(1).c_str(), 0,
                           REG_SZ, reinterpret_cast<const BYTE*>(printer.c_str()),
                           static_cast<DWORD>((printer.size() + 1) * sizeof(wchar_t)));
        }
        ~other_view_table() {
            // The key is closed before it is deleted from the same view it was written to.
            key_.reset();
            RegDeleteKeyExW(HKEY_LOCAL_MACHINE, contracts::kServerConfigKey, kOtherView, 0);
        }
        other_view_table(const other_view_table&) = delete;
        other_view_table& operator=(const other_view_table&) = delete;

    private:
        owned::unique_hkey key_;
    };

    static bool set_start_type(DWORD start) {
        // Asks only for SC_MANAGER_CONNECT, then only for SERVICE_CHANGE_CONFIG; a failure at
        // either step gives false.
        const owned::unique_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        const owned::unique_service service(
            manager ? OpenServiceW(manager.get(), contracts::kServiceName, SERVICE_CHANGE_CONFIG)
                    : nullptr);
        return service &&
               ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void restore_log_dir() {
        // Moves back only a folder this object moved away, and clears the flag so a second call
        // does nothing.
        if (log_dir_away_) MoveFileW(kLogDirAway, L"c:\\tmp");
        log_dir_away_ = false;
    }

    test_support::scratch_dir folder_;
    std::unique_ptr<reliability::agent_host> host_;
    scratch_key* settings_;
    std::unique_ptr<other_view_table> other_view_;
    std::unique_ptr<scratch_key> user_copy_;
    bool log_dir_away_ = false;
};

// A program that is no program: the converter's start fails.
void break_converter(installation& setup) {
    // Overwrites the installed converter with text, so starting it fails.
    test_support::write_file(setup.program(L"jobdisp.exe"), "not a program\r\n");
    // Wine has no user sessions: the job runs in the service's own context.
    setup.settings().set_dword(L"Allow self session", 1);
}

// A case's name goes to SCOPED_TRACE; breaks changes a freshly started installation; the case also
// names agentcheck's arguments and the exit code it expects.
struct broken_case {
    const char* name;
    std::function<void(installation&)> breaks;
    const wchar_t* arguments;
    int exit_code;
    std::vector<std::string> lines;  // each found in the output
};

// In these cases, 1 goes with expected [WARN] lines and 2 with an expected [FAULT], where the
// expected text shows a tag; 0 goes with the healthy runs.
const std::vector<broken_case> kCases = {
    {"healthy", [](installation&) {}, L"", 0, {"[ok]    service: running", "[ok]    pipe: "}},
    {"healthy, as JSON",
     [](installation&) {},
     L"--json",
     0,
     {"\"result\": \"ok\"", "\"exit_code\": 0", "\"area\": \"printer table\""}},
    {"missing service",
     [](installation& s) { s.remove_service(); },
     L"",
     2,
     {"[FAULT] service: the service Agent is not installed => run install.cmd"}},
    {"printer table only in the other view",
     [](installation& s) {
         // Both count and printer1 leave the agent's view, so the table exists only in the other
         // view.
         s.host().config().remove(contracts::kPrinterCountValue);
         s.host().config().remove(test_support::printer_config::value_name(1).c_str());
         s.write_other_view_table();
     },
     L"",
     2,
     {"has no \"count\": the printer table is only in the", "which the installed x",
      "=> write the table in the"}},
    {"missing count",
     [](installation& s) { s.host().config().remove(contracts::kPrinterCountValue); },
     L"",
     2,
     {"[FAULT] printer table: \"count\" is missing in HKLM\\Software\\Tavirel\\SrvCfg",
      "=> reg add \"HKLM\\Software\\Tavirel\\SrvCfg\" /v count /t REG_DWORD"}},
    {"count far beyond the printer values",
     [](installation& s) { s.host().config().set_count(0xFFFFFFFF); },
     L"",
     1,
     {"[WARN]  printer table: \"count\" is 4294967295 but no printer value above printer1 "
      "exists: every start logs an error for each missing number up to printer65 and one for "
      "the rest",
      "[WARN]  printer table: printer2 is missing"}},
    {"printer value without a settings key name",
     [](installation& s) { s.host().add_printer_value(L"Lonely Printer"); },
     L"",
     2,
     {"[FAULT] printer table: printer2 = \"Lonely Printer\" has no settings key name",
      "=> write printer2 as \"<printer name>;<settings key name>\""}},
    {"settings key without Installation Directory",
     [](installation& s) { s.settings().remove(L"Installation Directory"); },
     L"",
     2,
     {"[FAULT] settings \"Tavirel\\CheckTest\": \"Installation Directory\" is missing: every "
      "job fails",
      "=> run install.cmd again (it adds missing values), or reg add"}},
    {"missing jobdisp.exe",
     [](installation& s) { DeleteFileW(s.program(L"jobdisp.exe").c_str()); },
     L"",
     2,
     {"lacks jobdisp.exe: the job fails at that stage", "=> put jobdisp.exe into"}},
    {"unquoted application path with a blank",
     [](installation& s) {
         // A folder with a blank in its name holding a real copy of client.exe, so the unquoted
         // value names a program that exists.
         const std::wstring dir = s.program(L"client app");
         CreateDirectoryW(dir.c_str(), nullptr);
         CopyFileW(s.program(L"client.exe").c_str(), (dir + L"\\client.exe").c_str(), FALSE);
         s.settings().set_string(L"Client Application", dir + L"\\client.exe /new");
     },
     L"",
     1,
     {"[WARN]  settings \"Tavirel\\CheckTest\": \"Client Application\" = ",
      "the path holds a blank and is not quoted, so Windows tries", "\\install\\client.exe\" first",
      "=> write it quoted: \"c:\\agentcheck-tests\\install\\client "
      "app\\client.exe\" /new"}},
    {"per-user copy lacking one value of a group",
     [](installation& s) {
         // Sets some values of a group but not "Message ID", which the expected output names as
         // the missing one.
         scratch_key& copy = s.user_copy();
         copy.set_string(L"Client Application", s.program(L"client.exe"));
         copy.set_dword(L"Transfer Mode", 0);
         copy.set_string(L"Target window title", L"Mine");
         copy.set_string(L"Output Directory", L"c:\\out");
     },
     L"",
     1,
     {"lacks \"Message ID\" here, so the whole group comes from HKLM (a group is taken whole)",
      "=> add \"Message ID\" to this copy"}},
    {"c:\\tmp missing",
     [](installation& s) { s.take_log_dir_away(); },
     L"",
     1,
     {"[WARN]  log: c:\\tmp does not exist, so the log is off", "=> mkdir c:\\tmp"}},
    {"test job failing at the converter",
     break_converter,
     L"--job",
     2,
     {"it failed in the converter stage",
      "first failure: \"exec_user_app(): failed to CreateProcessAsUser().\", code",
      "=> install the printer's programs there, or correct the value",
      "ERROR   processing(): failed to exec_converter()."}},
    {"last job failing at the converter",
     [](installation& s) {
         // Breaks the converter and runs one job first, so that --last has a failed job to report;
         // the result of that run is not checked.
         break_converter(s);
         s.run(L"--job");
     },
     L"--last",
     2,
     {"[FAULT] last job: stages: session found > preprocessing > progress window > converter > "
      "cleanup; it failed in the converter stage"}},
};

TEST(Agentcheck, NamesEachBrokenInstallationWithItsAdvice) {
    // Each case gets its own installation, made and torn down inside the loop, so one case's break
    // does not carry into the next.
    for (const broken_case& c : kCases) {
        SCOPED_TRACE(c.name);
        installation setup;
        // ASSERT_TRUE returns from the whole test at the first case whose service does not start.
        ASSERT_TRUE(setup.start()) << "the service did not start";
        c.breaks(setup);
        const check_result result = setup.run(c.arguments);
        EXPECT_EQ(c.exit_code, result.exit_code) << result.output;
        for (const std::string& line : c.lines) {
            // Each expected piece is a substring search over the whole output.
            EXPECT_NE(std::string::npos, result.output.find(line)) << "missing: " << line << "\n"
                                                                   << result.output;
        }
    }
}

// A job that goes through: every stage, and nothing but the spooler's
// missing printer (Wine has no spooler printers) to report.
TEST(Agentcheck, ExplainsAJobThatGoesThrough) {
    installation setup;
    ASSERT_TRUE(setup.start());
    // As in break_converter, the job may run in the service's own context.
    setup.settings().set_dword(L"Allow self session", 1);
    // The printer name is quoted because it holds a blank.
    const check_result result = setup.run(std::wstring(L"--job \"") + kPrinter + L"\"");
    EXPECT_EQ(1, result.exit_code) << result.output;  // the self session's warning
    EXPECT_NE(std::string::npos,
              result.output.find("stages: session found > preprocessing > progress window > "
                                 "converter > delivery > cleanup"))
        << result.output;
    // Beyond the exit code of 1, no line may be a [FAULT].
    EXPECT_EQ(std::string::npos, result.output.find("[FAULT]")) << result.output;
}

}  // namespace
