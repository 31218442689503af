// Registry values read as the agent reads them: a number from any data of at
// most four bytes, a string from any data, up to its first NUL.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "common/owned.h"

namespace agentcheck {

struct raw_value {
    LONG status = ERROR_FILE_NOT_FOUND;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    bool present() const { return status == ERROR_SUCCESS; }
};

// Opens root\path for reading in a registry view; the status is returned.
LONG open_key(HKEY root, const std::wstring& path, REGSAM view, owned::unique_hkey& key);
raw_value read_raw(HKEY key, const wchar_t* name);
// False when the value is missing or longer than a number.
bool read_number(const raw_value& value, DWORD& number);
std::wstring read_text(const raw_value& value);
std::wstring type_name(DWORD type);
// reg.exe's switch for a view: "/reg:32" or "/reg:64".
std::wstring reg_switch(REGSAM view);

}  // namespace agentcheck
