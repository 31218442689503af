/*
 * Writes the printer count and numbered printer values into a scratch key at the service's
 * configuration path.
 */
#include "fakes/printer_config.h"

#include <cwchar>

#include "common/contracts.h"

namespace test_support {

printer_config::printer_config() : scratch_key(HKEY_LOCAL_MACHINE, contracts::kServerConfigKey) {}

std::wstring printer_config::value_name(DWORD number) {
    wchar_t name[32] = L"";
    std::swprintf(name, 32, contracts::kPrinterValueFormat, static_cast<unsigned>(number));
    return name;
}

bool printer_config::set_printers(const std::vector<std::wstring>& values) {
    bool written = set_count(static_cast<DWORD>(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        // set_printer runs before the &&, so every value is written even after a failure, and the
        // result is false if any write failed; {A, B} writes count 2, then values 1 and 2.
        written = set_printer(static_cast<DWORD>(i + 1), values[i]) && written;
    }
    return written;
}

bool printer_config::set_count(DWORD count) {
    return set_dword(contracts::kPrinterCountValue, count);
}

bool printer_config::set_printer(DWORD number, const std::wstring& value) {
    return set_string(value_name(number).c_str(), value);
}

}  // namespace test_support
