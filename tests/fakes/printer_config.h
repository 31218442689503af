// The service's printer table (HKLM, contracts::kServerConfigKey: the printer
// count and one value per printer, "printer name;settings key"), written for
// one test and removed with it. Values of the wrong type go through the key's
// own setters.
//
//     printer_config config;
//     config.set_printers({L"P1;TavirelTest"});
#pragma once

#include <string>
#include <vector>

#include "fakes/scratch_key.h"

namespace test_support {

class printer_config : public scratch_key {
public:
    printer_config();

    // "printer<number>", the name of a printer's value.
    static std::wstring value_name(DWORD number);

    // The count and printer1 to printer<N>, in this order.
    bool set_printers(const std::vector<std::wstring>& values);
    bool set_count(DWORD count);
    bool set_printer(DWORD number, const std::wstring& value);
};

}  // namespace test_support
