#define LOG_MODULE "..\\src\\Service"
#include "diag/log.h"

#include "agent/Service/state/printer_table.h"

#include <cstdint>
#include <cwchar>

#include "agent/regtools/reg_records.h"
#include "common/contracts.h"
#include "common/owned.h"
#include "agent/tools/format_fitting.h"
#include "agent/tools/tokens.h"

printer_table_map& printer_table = *new printer_table_map;

namespace {

// How many numbers above the last printer value are tried, each costing an
// entry, before a "count" beyond the values is cut short.
constexpr uint32_t kTriedAboveLast = 64;

// The next token of the value as a string; false when none is left.
bool next_token(const wchar_t*& at, std::wstring& token) {
    const wchar_t* start = nullptr;
    size_t length = 0;
    if (!::next_token(at, start, length)) return false;
    token.assign(start, length);
    return true;
}

// "printer;settings key[;anything]" into its two leading tokens.
bool split_printer_value(const wchar_t* value, std::wstring& printer, std::wstring& settings_key) {
    const wchar_t* at = value;
    return next_token(at, printer) && next_token(at, settings_key);
}

// The highest printer number up to count whose value the key holds, 0 when
// none; numbers above it name no value. Each value is looked at once, so a
// broken "count" such as 0xFFFFFFFF costs no more than the key holds.
uint32_t last_printer_number(uint32_t count) {
    HKEY opened = nullptr;
    const LSTATUS status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, contracts::kServerConfigKey, 0, KEY_READ, &opened);
    if (status != ERROR_SUCCESS) {
        LOG_ERROR_CODE(status, "read_srvregcfg(): failed to RegOpenKeyEx().");
        return 0;
    }
    const owned::unique_hkey key(opened);
    uint32_t last = 0;
    wchar_t name[32];  // "printer4294967295"; a longer name names no printer
    for (DWORD index = 0;; ++index) {
        DWORD units = sizeof name / sizeof name[0];
        const LSTATUS listed =
            RegEnumValueW(key.get(), index, name, &units, nullptr, nullptr, nullptr, nullptr);
        if (listed == ERROR_NO_MORE_ITEMS) break;
        if (listed == ERROR_MORE_DATA) continue;
        if (listed != ERROR_SUCCESS) {
            LOG_ERROR_CODE(listed, "read_srvregcfg(): failed to RegEnumValue().");
            break;
        }
        const uint32_t number = contracts::printer_number(name);
        if (number <= count && number > last) last = number;
    }
    return last;
}

void load_printer(uint32_t number) {
    wchar_t value_name[128];
    // Always fits: "printer4294967295" at the most.
    format_fitting(value_name, contracts::kPrinterValueFormat, static_cast<unsigned>(number));
    reg_record value[2] = {
        {kHiveLocalMachine, contracts::kServerConfigKey, value_name, REG_SZ, 0, nullptr}, {}};
    if (reg_read_records(value) != 0) {
        LOG_ERROR("read_srvregcfg(): failed to get settings via registry keys.");
        return;
    }
    std::wstring printer;
    std::wstring settings_key;
    if (split_printer_value(value[0].string_result, printer, settings_key)) {
        // The lower number wins when a printer is listed twice.
        printer_table.emplace(std::move(printer), std::move(settings_key));
    } else {
        LOG_ERROR_CODE(ERROR_INVALID_PARAMETER, "read_srvregcfg(): invalid registry key value.");
    }
    reg_free_records(value);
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
    const uint32_t last = count == 0 ? 0 : last_printer_number(count);
    // Numbers above the last value are tried like any missing one, each with
    // its entry, up to a bound; the rest share one entry, however many.
    const uint32_t tried = count - last > kTriedAboveLast ? last + kTriedAboveLast : count;
    for (uint32_t number = 1; number <= tried; ++number) load_printer(number);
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
