// jobsend.exe driven from outside: its command line and job files, and whom
// it writes to: the service's process only, never another server of the pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/contracts.h"
#include "common/owned.h"
#include "fakes/recorder.h"
#include "host/agent_host.h"
#include "jobsend/pipe_client.h"
#include "support/support.h"
using contracts::kJobPipeName;

using namespace test_support;

namespace {

// jobsend's exit code when the pipe is not served by the service.
constexpr int kNotService = 5;

int jobsend(const std::wstring& args) {
    return run_process(L"\"" + beside_exe(L"jobsend.exe") + L"\" " + args, 30000);
}

std::wstring ini_value(const std::wstring& ini, const wchar_t* key) {
    wchar_t value[2048] = {};
    GetPrivateProfileStringW(L"Spool", key, L"", value, 2048, ini.c_str());
    return value;
}

TEST(JobsendCommandLine, ExitCodeTable) {
    struct row {
        const wchar_t* args;
        int exit_code;
    };
    const row rows[] = {
        {L"", 87},
        {L"--help", 0},
        {L"--printer P --ini c:\\j.ini --bogus x", 87},
        {L"--printer P --ini c:\\j.ini --user", 87},
        {L"--printer P --user U", 87},
        {L"--printer P;Q --ini c:\\j.ini --user U", 87},
        {L"--printer P --ini c:\\j.ini --user U --timeout 5s", 87},
        {L"--printer P --ini c:\\j.ini --user U --type RAW", 87},
        {L"--printer P --ini c:\\j.ini --user U --make-job c:\\tmp", 87},
        {L"--raw-message x --user U", 87},
        // Nothing listens on the pipe.
        {L"--printer P --ini c:\\j.ini --user U", 2},
        {L"--raw-message x", 2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(to_narrow(r.args));
        EXPECT_EQ(jobsend(r.args), r.exit_code);
    }
}

// Names created in a folder, in the order the file system reports them.
class creation_order {
public:
    explicit creation_order(const std::wstring& dir)
        : dir_(CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                           nullptr)),
          done_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        arm();
    }
    ~creation_order() {
        if (dir_) {
            CancelIo(dir_.get());
            DWORD ignored = 0;
            GetOverlappedResult(dir_.get(), &overlapped_, &ignored, TRUE);
        }
    }
    bool watching() const { return dir_ && armed_; }

    // Collects until the folder has been quiet for quiet_ms.
    std::vector<std::wstring> names(DWORD quiet_ms = 1000) {
        std::vector<std::wstring> added;
        while (armed_ && WaitForSingleObject(done_.get(), quiet_ms) == WAIT_OBJECT_0) {
            DWORD bytes = 0;
            if (!GetOverlappedResult(dir_.get(), &overlapped_, &bytes, FALSE)) break;
            for (DWORD at = 0; bytes != 0;) {
                const auto* note = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
                if (note->Action == FILE_ACTION_ADDED) {
                    added.emplace_back(note->FileName, note->FileNameLength / sizeof(wchar_t));
                }
                if (note->NextEntryOffset == 0) break;
                at += note->NextEntryOffset;
            }
            arm();
        }
        return added;
    }

private:
    void arm() {
        ResetEvent(done_.get());
        overlapped_ = {};
        overlapped_.hEvent = done_.get();
        armed_ = dir_ && ReadDirectoryChangesW(dir_.get(), buffer_, sizeof buffer_, FALSE,
                                               FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, &overlapped_,
                                               nullptr);
    }

    owned::unique_file dir_;
    owned::unique_handle done_;
    OVERLAPPED overlapped_{};
    bool armed_ = false;
    alignas(DWORD) BYTE buffer_[16384];
};

// The service relies on a job ini that exists naming a complete spool file.
TEST(JobsendCommandLine, MakeJobWritesTheSpoolFileBeforeTheIni) {
    scratch_dir dir(L"jobsend-order");
    for (const wchar_t* type : {L"EMF", L"RAW"}) {
        SCOPED_TRACE(to_narrow(type));
        creation_order order(dir.path());
        ASSERT_TRUE(order.watching());
        // Nothing listens on the pipe: the files are written all the same.
        EXPECT_EQ(
            jobsend(L"--printer P --user U --make-job \"" + dir.path() + L"\" --type " + type), 2);
        const std::vector<std::wstring> names = order.names();
        const std::wstring spool = std::wstring(type) == L"EMF" ? L"job1.emf" : L"job2.prn";
        const std::wstring ini = std::wstring(type) == L"EMF" ? L"job1.ini" : L"job2.ini";
        const auto spool_at = std::find(names.begin(), names.end(), spool);
        const auto ini_at = std::find(names.begin(), names.end(), ini);
        ASSERT_NE(spool_at, names.end());
        ASSERT_NE(ini_at, names.end());
        EXPECT_LT(spool_at - names.begin(), ini_at - names.begin());
        EXPECT_EQ(ini_value(dir.file(ini), L"File0"), dir.file(spool));
    }
}

// A ";" in the folder, given or from the current directory, would split the
// message: refused as a bad command line before anything is written.
TEST(JobsendCommandLine, MakeJobRefusesAFolderWithASeparator) {
    scratch_dir dir(L"jobsend;split");
    scratch_dir plain(L"jobsend-plain");
    const struct {
        std::wstring args;
        const wchar_t* current_dir;
    } rows[] = {
        {L"--printer P --user U --make-job \"" + dir.path() + L"\"", nullptr},
        {L"--printer P --user U --make-job \"" + dir.path() + L"\\sub\"", nullptr},
        {L"--printer P --user U --make-job sub", dir.path().c_str()},
    };
    wchar_t before[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, before);
    for (const auto& r : rows) {
        SCOPED_TRACE(to_narrow(r.args));
        if (r.current_dir) SetCurrentDirectoryW(r.current_dir);
        EXPECT_EQ(jobsend(r.args), 87);
        SetCurrentDirectoryW(before);
    }
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(dir.file(L"*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::wstring> entries;
    do {
        if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) {
            entries.push_back(found.cFileName);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    EXPECT_TRUE(entries.empty()) << to_narrow(entries.empty() ? L"" : entries.front());
    // The same folder without the separator works.
    EXPECT_EQ(jobsend(L"--printer P --user U --make-job \"" + plain.path() + L"\""), 2);
    EXPECT_NE(GetFileAttributesW(plain.file(L"job1.ini").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(JobsendCommandLine, BusyPipeTimesOut) {
    // Our own one instance, held by a connected client.
    const owned::unique_file pipe(CreateNamedPipeW(kJobPipeName, PIPE_ACCESS_DUPLEX,
                                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1,
                                                   4096, 4096, 0, nullptr));
    ASSERT_TRUE(pipe);
    const owned::unique_file holder(
        CreateFileW(kJobPipeName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(holder);
    EXPECT_EQ(jobsend(L"--printer P --ini c:\\j.ini --user U --timeout 300"), 3);
}

// A pipe server of this test process, under the service's pipe name: jobsend
// connects to it and writes nothing.
class JobsendToOtherServer : public recorder::shared_server_test {};

TEST_F(JobsendToOtherServer, RefusesWithoutWriting) {
    scratch_dir dir(L"jobsend-refused");
    const std::wstring rows[] = {
        L"--printer P --ini c:\\j.ini --user alice",
        L"--raw-message \"P;c:\\j.ini;alice\"",
        L"--raw-message \"\"",
        L"--printer P --user carol --make-job \"" + dir.path() + L"\" --type RAW",
    };
    for (const std::wstring& args : rows) {
        SCOPED_TRACE(to_narrow(args));
        EXPECT_EQ(jobsend(args), kNotService);
    }
    // Each refused client closed its connection without a write.
    EXPECT_FALSE(recorder::wait_for(1, 1000)) << to_narrow(recorder::messages().front());
    // The job's files are written before the pipe is opened; they stay.
    EXPECT_EQ(ini_value(dir.file(L"job1.ini"), L"File0"), dir.file(L"job1.prn"));
}

// No service "Agent" is installed: who serves the pipe can't be confirmed.
TEST_F(JobsendToOtherServer, CheckNamesThisProcessAndNoService) {
    owned::unique_file pipe;
    ASSERT_EQ(job_pipe::open(10000, pipe), job_pipe::send_result::sent);
    const job_pipe::server_check check = job_pipe::check_server(pipe.get());
    EXPECT_EQ(check.result, job_pipe::server_check::unknown);
    EXPECT_EQ(check.error, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_EQ(check.server_pid, GetCurrentProcessId());
}

// A bare instance of the named pipe, owned by this process; clients can
// connect to it as soon as it exists.
owned::unique_file own_pipe(const wchar_t* name) {
    return owned::unique_file(CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX,
                                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096,
                                               4096, 0, nullptr));
}

job_pipe::server_check check_of(const wchar_t* name) {
    const owned::unique_file client(
        CreateFileW(name, contracts::kJobPipeClientAccess, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(client) << GetLastError();
    return job_pipe::check_server(client.get());
}

// The real agent.exe as the service "Agent", with one printer whose jobs run
// stand-ins in the service's own context: jobsend's messages reach it whole,
// and no other server of the pipe gets one, whether the service is stopped
// or runs.
TEST(JobsendToService, WritesOnlyToTheServiceProcess) {
    const wchar_t kPrinter[] = L"Jobsend Printer";
    const scratch_dir root(L"jobsend-service");
    reliability::agent_host agent(root.path());
    agent.add_printer(kPrinter, L"TavirelJobsend");

    // Installed and stopped: whoever holds the name now is not the service.
    {
        const owned::unique_file impostor = own_pipe(kJobPipeName);
        ASSERT_TRUE(impostor);
        const job_pipe::server_check check = check_of(kJobPipeName);
        EXPECT_EQ(check.result, job_pipe::server_check::not_running);
        EXPECT_EQ(check.server_pid, GetCurrentProcessId());
    }
    {
        recorder::running_server impostor;
        ASSERT_NE(impostor.get(), nullptr);
        recorder::reset();
        EXPECT_EQ(jobsend(L"--printer P --ini c:\\j.ini --user alice"), kNotService);
        EXPECT_FALSE(recorder::wait_for(1, 1000));
    }

    ASSERT_TRUE(agent.start()) << read_log();
    const job_pipe::server_check served = check_of(kJobPipeName);
    EXPECT_EQ(served.result, job_pipe::server_check::service);
    EXPECT_EQ(served.server_pid, agent.pid());
    // A pipe of this process while the service runs elsewhere.
    const wchar_t kOther[] = L"\\\\.\\pipe\\jobsend-test-other";
    {
        const owned::unique_file other = own_pipe(kOther);
        ASSERT_TRUE(other);
        const job_pipe::server_check check = check_of(kOther);
        EXPECT_EQ(check.result, job_pipe::server_check::other_process);
        EXPECT_EQ(check.server_pid, GetCurrentProcessId());
        EXPECT_EQ(check.service_pid, agent.pid());
    }

    // Each form of the message, written by jobsend, runs its job: the
    // converter ran and the cleanup deleted the spool file.
    const std::wstring made = root.file(L"made");
    const std::wstring printer = L"\"" + std::wstring(kPrinter) + L"\"";
    const struct {
        std::wstring args;
        std::wstring ini;
    } rows[] = {
        {L"--printer " + printer + L" --ini \"" + agent.make_job(L"given") + L"\" --user alice",
         agent.jobs_dir() + L"\\given.ini"},
        {L"--user bob --ini \"" + agent.make_job(L"reordered") + L"\" --printer " + printer,
         agent.jobs_dir() + L"\\reordered.ini"},
        {L"--raw-message \"" + std::wstring(kPrinter) + L";" + agent.make_job(L"raw") + L";carol\"",
         agent.jobs_dir() + L"\\raw.ini"},
        {L"--printer " + printer + L" --user dave --make-job \"" + made + L"\"",
         made + L"\\job1.ini"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(to_narrow(r.args));
        EXPECT_EQ(jobsend(r.args), 0);
        const std::wstring spool = ini_value(r.ini, L"File0");
        ASSERT_FALSE(spool.empty());
        EXPECT_TRUE(reliability::eventually([&] {
            return !file_exists(spool) && file_exists(r.ini + L".converter.txt");
        })) << read_log();
    }
}

}  // namespace
