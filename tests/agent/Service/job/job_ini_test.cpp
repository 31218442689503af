// Which paths a job may name, and reading the job ini file with the client's
// rights.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/Service/job/client_scope.h"
#include "agent/Service/job/job_ini.h"
#include "agent/Service/job/client_tokens.h"
#include "common/owned.h"
#include "support/support.h"

namespace {

using test_support::read_log;

TEST(JobIni, OnlyPlainLocalPathsAreAccepted) {
    struct path_case {
        const wchar_t* path;
        bool plain;
    } const cases[] = {
        {L"C:\\spool\\7.ini", true},
        {L"c:\\tmp\\a b\\7.ini", true},
        {L"Z:\\", true},
        {L"C:\\spool\\..\\7.ini", true},
        // The same local path as Windows reads it: with '/', or in the long form.
        {L"C:/spool/7.ini", true},
        {L"C:\\spool/7.ini", true},
        {L"\\\\?\\C:\\spool\\7.ini", true},
        {L"\\\\?\\c:\\", true},
        // The long form is taken literally: no device there, but neither '/',
        // "." nor "..".
        {L"\\\\?\\C:\\spool\\COM1", true},
        {L"\\\\?\\C:/spool/7.ini", false},
        {L"\\\\?\\C:\\spool\\..\\7.ini", false},
        {L"\\\\?\\C:\\spool\\.\\7.ini", false},
        {L"\\\\?\\C:\\..", false},
        {L"\\\\?\\C:7.ini", false},
        {L"\\\\?\\UNC\\host\\share\\7.ini", false},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\7.ini", false},
        {L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\7.ini", false},
        {L"\\\\?\\pipe\\x", false},
        {L"\\\\.\\C:\\spool\\7.ini", false},
        {L"\\\\host\\share\\7.ini", false},
        {L"//host/share/7.ini", false},
        {L"\\\\.\\pipe\\x", false},
        {L"\\??\\C:\\spool\\7.ini", false},
        {L"7.ini", false},
        {L"spool\\7.ini", false},
        {L"C:7.ini", false},
        {L"\\spool\\7.ini", false},
        {L"1:\\spool\\7.ini", false},
        {L"C:\\spool\\7\" -x \".ini", false},
        {L"C:\\spool\\7\t.ini", false},
        {L"C:\\spool\\7\r\nmessage: forged", false},
        {L"\\\\?\\C:\\spool\\7\r\n.ini", false},
        {L"C:\\spool\\\x7f.ini", false},
        {L"C:\\spool\\COM1", false},
        {L"C:/spool/COM1", false},
        {L"", false},
        {nullptr, false},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.path ? test_support::to_narrow(c.path) : "(null)");
        EXPECT_EQ(c.plain, is_plain_local_path(c.path));
    }
}

// What is opened and compared is the long form, made as Windows makes it.
TEST(JobIni, LongFormIsThePathAsWindowsReadsIt) {
    const std::wstring deep = L"C:\\" + std::wstring(300, L'd') + L"\\7.spl";
    struct form_case {
        std::wstring path;
        std::wstring long_form;
    } const cases[] = {
        {L"C:\\spool\\7.spl", L"\\\\?\\C:\\spool\\7.spl"},
        {L"c:/spool/7.spl", L"\\\\?\\c:\\spool\\7.spl"},
        {L"C:\\spool\\old\\..\\.\\7.spl", L"\\\\?\\C:\\spool\\7.spl"},
        {L"C:\\spool\\7.spl. ", L"\\\\?\\C:\\spool\\7.spl"},
        {L"\\\\?\\C:\\Spool\\7.spl", L"\\\\?\\C:\\Spool\\7.spl"},
        {L"\\\\?\\C:\\spool\\7.spl. ", L"\\\\?\\C:\\spool\\7.spl. "},
        {deep, L"\\\\?\\" + deep},
    };
    for (const form_case& c : cases) {
        SCOPED_TRACE(test_support::to_narrow(c.path));
        wchar_t buffer[512];
        ASSERT_TRUE(long_local_path(c.path.c_str(), buffer, 512));
        EXPECT_EQ(c.long_form, buffer);
        // One unit short of the long form and its terminator: refused, nothing written past.
        std::wstring tight(c.long_form.size() + 2, L'#');
        const DWORD units = static_cast<DWORD>(c.long_form.size());
        EXPECT_FALSE(long_local_path(c.path.c_str(), &tight[0], units));
        EXPECT_EQ(L'#', tight[units]);
        EXPECT_TRUE(long_local_path(c.path.c_str(), &tight[0], units + 1));
        EXPECT_EQ(c.long_form, tight.c_str());
    }
}

class job_ini_read : public ::testing::Test {
protected:
    job_ini_read() {
        test_support::write_file(ini_, "[Spool]\r\nType=EMF\r\nFile0=C:\\spool\\7.emf\r\n");
        test_support::clear_log();
    }

    std::string type() {
        wchar_t value[64] = L"unset";
        last_ = read_job_ini(ini_.c_str(), L"Type", value, 64);
        return test_support::to_narrow(value);
    }

    static bool thread_has_token() {
        owned::unique_handle token;
        return OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put()) != FALSE;
    }

    test_support::scratch_dir dir_{L"job-ini"};
    std::wstring ini_ = dir_.file(L"7.ini");
    bool last_ = false;
};

TEST_F(job_ini_read, AsTheClientAndBackToTheService) {
    EXPECT_EQ("EMF", type());  // no job: the service itself
    EXPECT_TRUE(last_);
    const owned::unique_handle filtered = service_tests::filtered_token();
    ASSERT_TRUE(filtered);
    {
        const job_client_scope scope(filtered.get(), false);
        EXPECT_EQ("EMF", type());
        EXPECT_TRUE(last_);
        EXPECT_FALSE(thread_has_token());
        const as_job_client client(L"test");
        ASSERT_TRUE(client.ok());
        EXPECT_TRUE(thread_has_token());
    }
    EXPECT_FALSE(thread_has_token());
    EXPECT_EQ("", read_log());
}

TEST_F(job_ini_read, NothingIsReadWithoutTheClientOrFromAnotherPath) {
    {
        // No token, or a handle that is no token: nothing is read as the service.
        const owned::unique_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        for (HANDLE token : {static_cast<HANDLE>(nullptr), event.get()}) {
            test_support::clear_log();
            const job_client_scope scope(token, false);
            EXPECT_EQ("", type());
            EXPECT_FALSE(last_);
            EXPECT_EQ(1u, test_support::count_log_messages(
                              read_log(), "read_job_ini(): failed to ImpersonateLoggedOnUser()."))
                << read_log();
            EXPECT_FALSE(thread_has_token());
        }
    }
    // LocalSystem is the service's own identity: nothing to impersonate.
    {
        const job_client_scope scope(nullptr, true);
        EXPECT_EQ("EMF", type());
    }
    test_support::clear_log();
    ini_ = L"\\\\.\\" + ini_;
    EXPECT_EQ("", type());
    EXPECT_FALSE(last_);
    EXPECT_TRUE(test_support::has_error(read_log(), "read_job_ini(): invalid input parameter.",
                                        ERROR_INVALID_PARAMETER));
}

// The long form and '/' for '\\' name the same local file. Each case reads
// another file than the one before, so no answer comes from the last read.
TEST_F(job_ini_read, LongAndForwardSlashFormsAreRead) {
    const std::wstring raw_ini = dir_.file(L"8.ini");
    ASSERT_TRUE(test_support::write_file(raw_ini, "[Spool]\r\nType=RAW\r\n"));
    std::wstring slashed = ini_;
    std::replace(slashed.begin(), slashed.end(), L'\\', L'/');
    struct form_case {
        std::wstring path;
        const char* type;
    } const cases[] = {
        {L"\\\\?\\" + raw_ini, "RAW"},
        {slashed, "EMF"},
        {L"\\\\?\\" + ini_, "EMF"},
        {raw_ini, "RAW"},
    };
    for (const form_case& c : cases) {
        SCOPED_TRACE(test_support::to_narrow(c.path));
        ini_ = c.path;
        EXPECT_EQ(c.type, type());
        EXPECT_TRUE(last_);
    }
    EXPECT_EQ("", read_log());
}

}  // namespace
