/*
 * Checks the installed agent from outside. query_agent_service reads the service's registration,
 * state, start type, account, command line and running image into a service_view, and leaves
 * defaults for whatever cannot be read. send_job_and_expect_cleanup makes a job with the jobsend
 * program. It then polls until the agent removes the spool file, and expects the job's ini file to
 * stay.
 */
#include "install_checks.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/contracts.h"
#include "common/owned.h"
#include "support/support.h"

namespace install_checks {
namespace {

using test_support::file_exists;

}  // namespace

service_view query_agent_service() {
    service_view view;
    owned::unique_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    // Without a service manager or the service, the view comes back with installed false.
    if (!manager) return view;
    owned::unique_service service(OpenServiceW(manager.get(), contracts::kServiceName,
                                               SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!service) return view;
    view.installed = true;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                             reinterpret_cast<BYTE*>(&status), sizeof status, &needed)) {
        view.state = status.dwCurrentState;
        owned::unique_handle process(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId));
        wchar_t image[MAX_PATH] = {};
        DWORD length = ARRAYSIZE(image);
        // running_image is set only when the process can be opened and its full image name read.
        if (process && QueryFullProcessImageNameW(process.get(), 0, image, &length)) {
            view.running_image = image;
        }
    }
    // The buffer is a fixed 8192 bytes. A configuration that does not fit makes the call fail, and
    // the config fields keep their defaults.
    std::vector<BYTE> buffer(8192);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size()), &needed)) {
        view.start_type = config->dwStartType;
        // Null strings in the configuration become empty text.
        view.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
        view.binary = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
    }
    return view;
}

void send_job_and_expect_cleanup(const std::wstring& jobsend, const std::wstring& printer,
                                 const std::wstring& jobs_dir) {
    // The jobs folder must not exist yet: CreateDirectoryW fails on an existing one, and that ends
    // the test.
    ASSERT_TRUE(CreateDirectoryW(jobs_dir.c_str(), nullptr));
    ASSERT_EQ(0, test_support::run_process(L"\"" + jobsend + L"\" --printer \"" + printer +
                                           L"\" --user tester --make-job \"" + jobs_dir + L"\""));
    const std::wstring spool = jobs_dir + L"\\job1.emf";
    ASSERT_TRUE(file_exists(jobs_dir + L"\\job1.ini"));
    // Polls up to 300 times at 100 ms, about 30 s, and stops as soon as the spool file is gone.
    for (int i = 0; i < 300 && file_exists(spool); ++i) Sleep(100);
    EXPECT_FALSE(file_exists(spool)) << "the agent did not finish the job";
    EXPECT_TRUE(file_exists(jobs_dir + L"\\job1.ini")) << "the job ini file is never deleted";
}

}  // namespace install_checks
