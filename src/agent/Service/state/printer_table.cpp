#define LOG_MODULE "..\\src\\Service"
#include "diag/log.h"

#include "agent/Service/state/printer_table.h"

#include <cstdint>
#include <cwchar>

#include "agent/regtools/reg_records.h"
#include "common/contracts.h"
#include "common/owned.h"
#include "agent/tools/format_fitting.h"
#include "agent/tools/field_split.h"

printer_table_map& printer_table = *new printer_table_map;

namespace {

// How many numbers above the last printer value are tried, each costing an
// entry, before a "count" beyond the values is cut short.
constexpr uint32_t kTriedAboveLast = 64;

// The next field of the value as a string; false when none is left.
bool next_field(const wchar_t*& at, std::wstring& field) {
    const wchar_t* start = nullptr;
    size_t length = 0;
    if (!::next_field(at, start, length)) return false;
    field.assign(start, length);
    return true;
}

// "printer;settings key[;anything]" into its two leading fields.
bool split_printer_value(const wchar_t* value, std::wstring& printer, std::wstring& settings_key) {
    const wchar_t* at = value;
    return next_field(at, printer) && next_field(at, settings_key);
}

// The highest printer number up to count whose value the key holds, 0 when
// none; numbers above it name no value. Each value is looked at once, so a
// broken "count" such as 0xFFFFFFFF costs no more than the key holds. The
// result is the RegEnumValue() error that cut the listing short (with the
// highest number found before it), else ERROR_SUCCESS.
LSTATUS find_last_printer_number(HKEY key, uint32_t count, uint32_t* last) {
    *last = 0;
    wchar_t name[32];  // "printer4294967295"; a longer name names no printer
    for (DWORD index = 0;; ++index) {
        DWORD units = sizeof name / sizeof name[0];
        const LSTATUS listed =
            RegEnumValueW(key, index, name, &units, nullptr, nullptr, nullptr, nullptr);
        if (listed == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (listed == ERROR_MORE_DATA) continue;
        if (listed != ERROR_SUCCESS) return listed;
        const uint32_t number = contracts::printer_number(name);
        if (number <= count && number > *last) *last = number;
    }
}

enum class printer_value { loaded, unreadable, malformed };

// Adds the printer of value "printer<number>" to the table.
printer_value load_printer(uint32_t number) {
    wchar_t value_name[128];
    // Always fits: "printer4294967295" at the most.
    format_fitting(value_name, contracts::kPrinterValueFormat, static_cast<unsigned>(number));
    reg_record value[2] = {
        {kHiveLocalMachine, contracts::kServerConfigKey, value_name, REG_SZ, 0, nullptr}, {}};
    if (reg_read_records(value) != 0) return printer_value::unreadable;
    std::wstring printer;
    std::wstring settings_key;
    const bool split = split_printer_value(value[0].string_result, printer, settings_key);
    // The lower number wins when a printer is listed twice.
    if (split) printer_table.emplace(std::move(printer), std::move(settings_key));
    reg_free_records(value);
    return split ? printer_value::loaded : printer_value::malformed;
}

}  // namespace

bool read_srvregcfg() {
    printer_table.clear();
    reg_record counter[2] = {{kHiveLocalMachine, contracts::kServerConfigKey,
                              contracts::kPrinterCountValue, REG_DWORD, 0, nullptr},
                             {}};
    LOG_TRACE("read_srvregcfg()", "reg_read_records(counter)");
    if (reg_read_records(counter) != 0) {
        LOG_ERROR("read_srvregcfg(): failed to get settings via registry keys.");
        return false;
    }
    const uint32_t count = counter[0].dword_result;
    uint32_t last = 0;
    if (count != 0) {
        HKEY opened = nullptr;
        const LSTATUS status =
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, contracts::kServerConfigKey, 0, KEY_READ, &opened);
        if (status != ERROR_SUCCESS) {
            LOG_ERROR_CODE(status, "read_srvregcfg(): failed to RegOpenKeyEx().");
        } else {
            const owned::unique_hkey key(opened);
            const LSTATUS listed = find_last_printer_number(key.get(), count, &last);
            if (listed != ERROR_SUCCESS) {
                LOG_ERROR_CODE(listed, "read_srvregcfg(): failed to RegEnumValue().");
            }
        }
    }
    // Numbers above the last value are tried like any missing one, each with
    // its entry, up to a bound; the rest share one entry, however many.
    const uint32_t tried = count - last > kTriedAboveLast ? last + kTriedAboveLast : count;
    for (uint32_t number = 1; number <= tried; ++number) {
        switch (load_printer(number)) {
            case printer_value::loaded:
                break;
            case printer_value::unreadable:
                LOG_ERROR("read_srvregcfg(): failed to get settings via registry keys.");
                break;
            case printer_value::malformed:
                LOG_ERROR_CODE(ERROR_INVALID_PARAMETER,
                               "read_srvregcfg(): invalid registry key value.");
                break;
        }
    }
    if (tried < count) {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER,
                       L"read_srvregcfg(): \"count\" is %lu, but no printer value above "
                       L"printer%lu exists.",
                       static_cast<unsigned long>(count), static_cast<unsigned long>(last));
    }
    return true;
}

const wchar_t* find_printer_settings_key(const wchar_t* printer_name) {
    if (!printer_name) return nullptr;
    const auto found = printer_table.find(printer_name);
    return found == printer_table.end() ? nullptr : found->second.c_str();
}
