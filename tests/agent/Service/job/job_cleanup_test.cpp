// cleanup_print_files against real files and the real registry.
#include <algorithm>
#include <string>

#include "agent/Service/job/job_cleanup.h"
#include "agent/regtools/settings_key.h"
#include "common/owned.h"
#include "support/log_reader.h"
#include "agent/Service/job/stage_fixture.h"

using test_support::count_log_messages;
using test_support::file_exists;
using test_support::read_log;

namespace stage_tests {
namespace {

// The log line that shows the spool file was deleted; tests count it to tell a delete from a
// refusal.
const char kDeleted[] = "cleanup_print_files(): Spool file was deleted.";

// Prefixes "\\?\" so the path goes to the file functions unparsed and may pass MAX_PATH: "C:\a"
// becomes "\\?\C:\a".
std::wstring long_form(const std::wstring& path) { return L"\\\\?\\" + path; }

// Turns each backslash into '/', giving a second spelling of the same local path.
std::wstring with_forward_slashes(std::wstring path) {
    std::replace(path.begin(), path.end(), L'\\', L'/');
    return path;
}

// A settings key name of exactly `length` units below `first`, in subkeys of
// at most 201 units: a key's own name holds no more than 255.
std::wstring long_key_name(const std::wstring& first, size_t length) {
    // Starting from first, adds "\" plus up to 200 'k' until length is reached: first of 21 units
    // and length 30 leaves 9, giving "\" plus 8 'k'. When one unit is left a lone 'k' extends the
    // last name, since "\" alone would leave an empty one.
    std::wstring name = first;
    while (name.size() < length) {
        const size_t left = length - name.size();
        name += left == 1 ? std::wstring(1, L'k')
                          : L"\\" + std::wstring(std::min<size_t>(left - 1, 200), L'k');
    }
    return name;
}

// Under Wine a Unix symbolic link inside the prefix's drive is a directory
// link that every open follows, as a junction is on Windows. The host's shell
// makes and removes it; Wine starts a Unix program without a handle to wait
// on, so the shell leaves a marker file when it is done.
class unix_directory_link {
public:
    // Makes a link at link pointing to target and records whether the shell reported success; only
    // a made link is removed again.
    unix_directory_link(const std::wstring& link, const std::wstring& target) : link_(link) {
        made_ = run_shell(L"ln -s '" + unix_name(target) + L"' '" + unix_name(link) + L"'",
                          link + L".made");
    }
    ~unix_directory_link() {
        if (made_) run_shell(L"rm '" + unix_name(link_) + L"'", link_ + L".removed");
    }
    unix_directory_link(const unix_directory_link&) = delete;
    unix_directory_link& operator=(const unix_directory_link&) = delete;

    bool made() const { return made_; }

private:
    // Looks up wine_get_unix_file_name at run time; where kernel32 has no such export, or it
    // fails, the name is empty and run_shell gives up, so made() stays false.
    static std::wstring unix_name(const std::wstring& path) {
        using unix_name_call = char*(CDECL*)(const wchar_t*);
        const auto call = reinterpret_cast<unix_name_call>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
        char* const name = call ? call(path.c_str()) : nullptr;
        if (!name) return L"";
        // The buffer returned by the call is handed to unique_heap; the units are widened one by
        // one, which holds only for ASCII names.
        const owned::unique_heap held(name);
        const std::string narrow(name);  // the scratch folders' names are ASCII
        return std::wstring(narrow.begin(), narrow.end());
    }

    static bool run_shell(const std::wstring& command, const std::wstring& marker) {
        const std::wstring unix_marker = unix_name(marker);
        if (unix_marker.empty()) return false;
        // "&&" writes the marker only after the command succeeds, so finding "done" in it means
        // the link was made or removed.
        std::wstring line = L"sh -c \"" + command + L" && echo done > '" + unix_marker + L"'\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        owned::process_info started;
        // The command line is passed through &line[0], a writable buffer, because CreateProcessW
        // may modify the one it is given.
        if (!CreateProcessW(L"Z:\\bin\\sh", &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            &startup, started.put())) {
            return false;
        }
        // The process handles are released at once, since completion is learned from the marker
        // file, polled for up to 10 s.
        started.reset();
        return test_support::wait_for_text(marker, "done", 10000);
    }

    const std::wstring link_;
    bool made_ = false;
};

// Each test starts with a 7.spl spool file in its scratch directory and a RAW job ini whose File0
// names it.
class cleanup_print_files_test : public stage_test {
protected:
    cleanup_print_files_test() : spool_file_(dir_.file(L"7.spl")) {
        test_support::write_file(spool_file_, "spool data");
        write_job_ini("[Spool]\r\nType=RAW\r\nFile0=" + test_support::to_narrow(spool_file_) +
                      "\r\n");
    }
    std::wstring spool_file_;
};

TEST_F(cleanup_print_files_test, raw_enabled_decides_and_the_job_ini_always_stays) {
    struct raw_case {
        int raw_enabled;  // -1: absent
        bool deleted;
    };
    // Values 1 and 2 keep the spool file; 0 or an absent value delete it.
    const raw_case cases[] = {{1, false}, {2, false}, {0, true}, {-1, true}};
    for (const raw_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "RAW: Enabled " << c.raw_enabled);
        test_support::clear_log();
        test_support::write_file(spool_file_, "spool data");
        if (c.raw_enabled < 0) {
            machine_.remove(L"RAW: Enabled");
        } else {
            machine_.set_dword(L"RAW: Enabled", static_cast<DWORD>(c.raw_enabled));
        }
        // The per-user value is set to the opposite of the expected outcome, so reading it instead
        // of the machine value would flip every case.
        user_.set_dword(L"RAW: Enabled", c.deleted ? 1 : 0);  // has no per-user form

        cleanup_print_files(job_ini().c_str(), kSettingsKeyName);

        EXPECT_EQ(!c.deleted, file_exists(spool_file_));
        EXPECT_TRUE(file_exists(job_ini()));
        const std::string log = read_log();
        EXPECT_EQ(c.deleted ? 1u : 0u,
                  count_log_messages(log, "cleanup_print_files(): Spool file was deleted."))
            << log;
        // Keeping the spool file logs nothing at all.
        if (!c.deleted) {
            EXPECT_EQ("", log);
        }
    }
}

TEST_F(cleanup_print_files_test, a_spool_file_that_cannot_be_deleted_is_a_warning) {
    struct undeletable_case {
        const char* name;
        std::string job_ini_text;
    };
    // Neither case names 7.spl, so DeleteFile fails on a missing or unnamed file and only a
    // warning is logged, with no error.
    const undeletable_case cases[] = {
        {"already gone",
         "[Spool]\r\nFile0=" + test_support::to_narrow(dir_.file(L"gone.spl")) + "\r\n"},
        {"no File0 key", "[Spool]\r\nType=EMF\r\n"},
    };
    for (const undeletable_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::clear_log();
        write_job_ini(c.job_ini_text);

        cleanup_print_files(job_ini().c_str(), kSettingsKeyName);

        const std::string log = read_log();
        EXPECT_NE(std::string::npos, log.find("WARNING")) << log;
        EXPECT_NE(std::string::npos,
                  log.find("message: cleanup_print_files(): failed to DeleteFile("))
            << log;
        EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
        EXPECT_TRUE(file_exists(spool_file_));
        EXPECT_TRUE(file_exists(job_ini()));
    }
}

// File0 is written by whoever sent the job: only a regular file with one name
// at a plain local path is deleted, and it is opened without following links.
TEST_F(cleanup_print_files_test, anything_but_a_plain_file_is_left_with_an_error) {
    const std::wstring second_name = dir_.file(L"second.spl");
    // A hard link gives the spool file a second name, and a directory is given a .spl name, so
    // both are real local paths that must still be refused.
    ASSERT_TRUE(CreateHardLinkW(second_name.c_str(), spool_file_.c_str(), nullptr));
    const std::wstring folder = dir_.file(L"folder.spl");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::string not_plain =
        "cleanup_print_files(): spool file is not a plain local path; it is left.";
    auto not_regular = [](const std::wstring& path) {
        return "cleanup_print_files(): spool file \"" + test_support::to_narrow(path) +
               "\" is not a regular file with one name; it is left.";
    };
    struct kept_case {
        const char* name;
        std::wstring file0;
        std::string error;
        int code;
    } const cases[] = {
        {"a second name of the file", second_name, not_regular(second_name), ERROR_ACCESS_DENIED},
        {"a directory", folder, not_regular(folder), ERROR_ACCESS_DENIED},
        {"UNC", L"\\\\host\\share\\7.spl", not_plain, ERROR_BAD_PATHNAME},
        {"a pipe", L"\\\\.\\pipe\\spool", not_plain, ERROR_BAD_PATHNAME},
        {"\\\\?\\UNC", L"\\\\?\\UNC\\host\\share\\7.spl", not_plain, ERROR_BAD_PATHNAME},
        {"\\\\?\\GLOBALROOT", L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\7.spl", not_plain,
         ERROR_BAD_PATHNAME},
        {"a volume name", L"\\\\?\\Volume{01234567-89ab-cdef-0123-456789abcdef}\\7.spl", not_plain,
         ERROR_BAD_PATHNAME},
        {"the \\.\\ namespace", L"\\\\.\\" + spool_file_, not_plain, ERROR_BAD_PATHNAME},
        {"\"..\" in the long form", long_form(dir_.file(L"x\\..\\7.spl")), not_plain,
         ERROR_BAD_PATHNAME},
        {"relative", L"7.spl", not_plain, ERROR_BAD_PATHNAME},
        {"a device", dir_.file(L"COM1"), not_plain, ERROR_BAD_PATHNAME},
    };
    for (const kept_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::clear_log();
        write_job_ini("[Spool]\r\nFile0=" + test_support::to_narrow(c.file0) + "\r\n");

        cleanup_print_files(job_ini().c_str(), kSettingsKeyName);

        const std::string log = read_log();
        EXPECT_TRUE(test_support::has_error(log, c.error, c.code)) << log;
        EXPECT_EQ(0u, count_log_messages(log, "cleanup_print_files(): Spool file was deleted."));
        // After each case the spool file, its second name and the directory all still exist.
        EXPECT_TRUE(file_exists(spool_file_));
        EXPECT_TRUE(file_exists(second_name));
        EXPECT_TRUE(file_exists(folder));
    }
}

// Whether the platform names the opened file: Wine 8's
// GetFinalPathNameByHandle fails beyond MAX_PATH (code 234).
bool final_path_known(const std::wstring& path) {
    // Opens for attributes only, with every sharing mode, and asks for the final path into a
    // 4096-unit buffer; a result of 0 means failure and one of 4096 or more means the buffer was
    // too small, so only a count in between counts as named.
    const owned::unique_file file(CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, 0, nullptr));
    wchar_t final_path[4096];
    const DWORD units = file ? GetFinalPathNameByHandleW(file.get(), final_path, 4096, 0) : 0;
    return units > 0 && units < 4096;
}

// Beyond MAX_PATH a producer names its spool file in the long form; '/' for
// '\\' and another case name the same local file.
TEST_F(cleanup_print_files_test, every_form_of_a_local_path_is_deleted) {
    std::wstring deep = dir_.path();
    // Adds 200-unit directories until the path reaches 1800 units, creating each through the long
    // form because the short one would exceed MAX_PATH.
    while (deep.size() < 1800) {
        deep += L"\\" + std::wstring(200, L'd');
        ASSERT_TRUE(CreateDirectoryW(long_form(deep).c_str(), nullptr));
    }
    const std::wstring deep_file = deep + L"\\7.spl";
    ASSERT_TRUE(test_support::write_file(long_form(deep_file), "spool data"));
    // Where the opened file cannot be named, it is left: never deleted unchecked.
    const bool deep_named = final_path_known(long_form(deep_file));
    const std::wstring slashed = with_forward_slashes(spool_file_);
    std::wstring upper = spool_file_;
    CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
    struct form_case {
        const char* name;
        std::wstring file;  // as written
        std::wstring file0;
        bool named;
    } const cases[] = {
        {"long form", spool_file_, long_form(spool_file_), true},
        {"forward slashes", spool_file_, slashed, true},
        {"upper case", spool_file_, upper, true},
        {"long form of 1800 units", deep_file, long_form(deep_file), deep_named},
        {"short form of 1800 units", deep_file, deep_file, deep_named},
    };
    for (const form_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::clear_log();
        // The file is written again through the long form before each case, since the previous
        // case may have deleted it.
        ASSERT_TRUE(test_support::write_file(long_form(c.file), "spool data"));
        write_job_ini("[Spool]\r\nFile0=" + test_support::to_narrow(c.file0) + "\r\n");

        cleanup_print_files(job_ini().c_str(), kSettingsKeyName);

        EXPECT_EQ(!c.named, file_exists(long_form(c.file)));
        const std::string log = read_log();
        EXPECT_EQ(c.named ? 1u : 0u, count_log_messages(log, kDeleted)) << log;
        if (c.named) {
            EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
        } else {
            EXPECT_TRUE(test_support::has_error(
                log, "cleanup_print_files(): failed to GetFinalPathNameByHandle().",
                ERROR_MORE_DATA))
                << log;
        }
    }
    // Removes the deep file, then the directories from the deepest up, trimming one component at a
    // time until the scratch directory's own path is reached.
    DeleteFileW(long_form(deep_file).c_str());
    while (deep.size() > dir_.path().size()) {
        RemoveDirectoryW(long_form(deep).c_str());
        deep.resize(deep.find_last_of(L'\\'));
    }
}

// Only the last component is opened without following links: a directory
// link on the way would send the delete elsewhere, so a spool file whose
// opened name is not the name asked for stays.
TEST_F(cleanup_print_files_test, a_file_reached_through_a_link_is_left_with_an_error) {
    const std::wstring real = dir_.file(L"real");
    ASSERT_TRUE(CreateDirectoryW(real.c_str(), nullptr));
    const std::wstring victim = real + L"\\7.spl";
    const unix_directory_link link(dir_.file(L"link"), real);
    // Where no link can be made, as when the Unix name cannot be looked up, the test is skipped
    // rather than failed.
    if (!link.made()) GTEST_SKIP() << "no directory link can be made here";
    const std::wstring through = dir_.file(L"link\\7.spl");
    // Three spellings of a path through the link each reach the victim file, and each must leave
    // it in place with ERROR_ACCESS_DENIED.
    for (const std::wstring& file0 : {through, long_form(through), with_forward_slashes(through)}) {
        SCOPED_TRACE(test_support::to_narrow(file0));
        test_support::clear_log();
        // The victim is written again each time so its survival reflects only the current
        // spelling.
        ASSERT_TRUE(test_support::write_file(victim, "someone else's"));
        ASSERT_TRUE(file_exists(through));
        write_job_ini("[Spool]\r\nFile0=" + test_support::to_narrow(file0) + "\r\n");

        cleanup_print_files(job_ini().c_str(), kSettingsKeyName);

        EXPECT_TRUE(file_exists(victim));
        const std::string log = read_log();
        EXPECT_TRUE(test_support::has_error(
            log,
            "cleanup_print_files(): spool file \"" + test_support::to_narrow(file0) +
                "\" is reached through a link or another name; it is left.",
            ERROR_ACCESS_DENIED))
            << log;
        EXPECT_EQ(0u, count_log_messages(log, kDeleted));
    }
    // Named by its own path, the same file goes.
    test_support::clear_log();
    write_job_ini("[Spool]\r\nFile0=" + test_support::to_narrow(victim) + "\r\n");
    cleanup_print_files(job_ini().c_str(), kSettingsKeyName);
    EXPECT_FALSE(file_exists(victim));
    EXPECT_EQ(1u, count_log_messages(read_log(), kDeleted));
}

// "RAW: Enabled" is read from a key path of up to 2047 units; a longer one is
// refused rather than cut to the name of another key.
TEST_F(cleanup_print_files_test, raw_enabled_is_read_for_long_settings_key_names) {
    const std::wstring first = L"TavirelCleanupLongKey";
    struct long_case {
        size_t length;
        bool kept;
    } const cases[] = {{1014, true}, {1015, true}, {1023, true}, {2038, true}, {2039, false}};
    for (const long_case& c : cases) {
        SCOPED_TRACE(c.length);
        test_support::clear_log();
        test_support::write_file(spool_file_, "spool data");
        const test_support::scratch_key root(HKEY_LOCAL_MACHINE, L"Software\\" + first);
        const std::wstring name = long_key_name(first, c.length);
        const std::wstring path = L"Software\\" + name;
        // Where the path does not fit, the key it would be cut to says "keep".
        test_support::scratch_key settings(
            HKEY_LOCAL_MACHINE,
            path.size() < kLongKeyPathChars ? path : path.substr(0, kLongKeyPathChars - 1));
        ASSERT_TRUE(settings.set_dword(L"RAW: Enabled", 1));

        cleanup_print_files(job_ini().c_str(), name.c_str());

        EXPECT_EQ(c.kept, file_exists(spool_file_));
        EXPECT_EQ(c.kept ? 0u : 1u, count_log_messages(read_log(), kDeleted)) << read_log();
    }
}

// Both an empty and a null job ini path return before anything is read, deleted or logged.
TEST_F(cleanup_print_files_test, an_empty_job_ini_path_does_nothing) {
    cleanup_print_files(L"", kSettingsKeyName);
    cleanup_print_files(nullptr, kSettingsKeyName);

    EXPECT_TRUE(file_exists(spool_file_));
    EXPECT_EQ("", read_log());
}

}  // namespace
}  // namespace stage_tests
