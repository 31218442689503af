// The one seam over the log's file: the log's writer opens "c:/tmp/log"
// through `log_file_api()`, which holds the real opener; tests that need a
// file whose writes never complete install their own table.
#pragma once

#include <windows.h>

namespace diag {

struct log_file_api_table {
    // A handle for appending, which the caller closes; INVALID_HANDLE_VALUE
    // when the log is off (no plain directory c:\tmp, or no plain file).
    HANDLE (*open_log_file)();
};

log_file_api_table log_file_api();
// Replaces the table (tests only call this); returns the previous one.
log_file_api_table set_log_file_api(const log_file_api_table& table);

}  // namespace diag
