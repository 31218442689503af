// Reads a group of registry values from one copy of a settings key. configure_reg_key builds
// "<SID>\Software\<name>" for the session's user. Every record of a settings_group points at the
// group's single key_path_ buffer, so rewriting that buffer moves the whole group to another key.
// read() first frees the strings of the last read. The machine home then reads under
// HKEY_LOCAL_MACHINE only; the user home tries the user's own copy under HKEY_USERS and falls back
// to the machine-wide copy.
#define LOG_MODULE "..\\src\\regtools"
#include "diag/log.h"

#include "agent/regtools/settings_key.h"

#include <windows.h>

#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "common/last_error.h"
#include "agent/tools/sessions.h"

namespace {

// Room the per-user form needs besides the SID and the name.
constexpr size_t kPathReserve = 20;

}  // namespace

bool configure_reg_key(wchar_t* key_path, const wchar_t* settings_key_name, uint32_t session_id) {
    if (!key_path || !settings_key_name) {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER, "configure_reg_key(): invalid input parameter.");
        return false;
    }
    LOG_TRACE("configure_reg_key()", "get_sid(NULL)");
    uint32_t sid_length = 0;
    // The sizing call must fail with ERROR_INSUFFICIENT_BUFFER and set sid_length; a success or
    // any other error ends the call.
    if (get_sid(session_id, nullptr, &sid_length) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        LOG_ERROR("configure_reg_key(): failed to get_sid().");
        return false;
    }
    std::unique_ptr<wchar_t[]> sid(new (std::nothrow) wchar_t[sid_length]);
    if (!sid) {
        LOG_ERROR_CODE(ERROR_NOT_ENOUGH_MEMORY, "configure_reg_key(): failed to malloc().");
        return false;
    }
    LOG_TRACE("configure_reg_key()", "get_sid()");
    if (!get_sid(session_id, sid.get(), &sid_length)) {
        LOG_ERROR("configure_reg_key(): failed to get_sid().");
        return false;
    }
    // For example, a 4-unit name and a 50-unit SID need 4 + 50 + 20 = 74 units, well within
    // kKeyPathChars.
    if (wcslen(settings_key_name) + sid_length + kPathReserve > kKeyPathChars) {
        LOG_ERROR_CODE(ERROR_INSUFFICIENT_BUFFER,
                       "configure_reg_key(): input buffer size is to small.");
        return false;
    }
    const std::wstring path = std::wstring(sid.get()) + L"\\Software\\" + settings_key_name;
    // The copy carries no terminator, so the zero fill ends the path; the check above keeps the
    // path shorter than the buffer.
    wmemset(key_path, L'\0', kKeyPathChars);
    wmemcpy(key_path, path.c_str(), path.size());
    return true;
}

settings_group::settings_group(const wchar_t* settings_key_name, settings_home home,
                               uint32_t session_id, std::initializer_list<setting_name> settings,
                               overlong_key rule, size_t key_path_chars)
    : settings_key_name_(settings_key_name),
      home_(home),
      session_id_(session_id),
      rule_(rule),
      key_path_chars_(key_path_chars == 0 || key_path_chars > kLongKeyPathChars ? kLongKeyPathChars
                                                                                : key_path_chars) {
    const uint32_t hive = home == settings_home::user ? kHiveUsers : kHiveLocalMachine;
    size_t at = 0;
    for (const setting_name& setting : settings) {
        // Settings past kMaxGroupSettings are dropped; the extra zeroed record's hive 0 ends every
        // loop over records_.
        if (at == kMaxGroupSettings) break;
        records_[at++] = {hive, key_path_, setting.name, setting.type, 0, nullptr};
    }
}

settings_group::~settings_group() { release(); }

void settings_group::release() {
    // Freeing must not overwrite the last-error value that explains a failed read.
    const owned::last_error_keeper keep;
    reg_free_records(records_);
}

bool settings_group::use_machine_key() {
    for (reg_record* record = records_; record->hive != 0; ++record)
        record->hive = kHiveLocalMachine;
    if (!settings_key_name_) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::wstring path = std::wstring(L"Software\\") + settings_key_name_;
    // With a room of 10, "Software\Acme" (13 units) is refused; under the cut rule, 9 units are
    // kept.
    if (path.size() >= key_path_chars_ && rule_ == overlong_key::refuse) {
        // Cut, the path would name another key.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    // Zeroing the whole buffer clears the tail of an earlier, longer path.
    wmemset(key_path_, L'\0', kLongKeyPathChars);
    wmemcpy(key_path_, path.c_str(),
            path.size() < key_path_chars_ ? path.size() : key_path_chars_ - 1);
    return true;
}

bool settings_group::read() {
    // Frees the previous read's strings, so a re-read does not leak them and unread values stay
    // null.
    release();
    if (home_ == settings_home::user) return read_reg_settings();
    return use_machine_key() && reg_read_records(records_) == 0;
}

bool settings_group::read_reg_settings() {
    if (!settings_key_name_) {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER, "read_reg_settings(): invalid input parameter.");
        return false;
    }
    for (reg_record* record = records_; record->hive != 0; ++record) record->hive = kHiveUsers;
    LOG_TRACE("read_reg_settings()", "configure_reg_key()");
    bool have_path = configure_reg_key(key_path_, settings_key_name_, session_id_);
    if (!have_path) {
        LOG_WARNING(
            "read_reg_settings(): failed to configure_reg_key(). Use HKLM hive as default.");
        have_path = use_machine_key();
    }
    if (have_path) {
        if (reg_read_records(records_) == 0) return true;
        // The group is taken whole from one key: retry all of it machine-wide.
        release();
        if (use_machine_key() && reg_read_records(records_) == 0) return true;
        // Frees partly read strings, so a failed group holds no values from either copy.
        release();
    }
    LOG_ERROR("read_reg_settings(): failed to get settings via registry keys.");
    return false;
}
