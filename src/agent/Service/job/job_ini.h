// The job ini file and the spool file belong to the client that sent the job:
// the service reads and deletes them only with that client's rights, so a
// client cannot make LocalSystem read or delete what it could not itself.
#pragma once

#include <windows.h>

#include <cstddef>

// A plain local absolute path that names no device, with no '"' and no
// control character: "X:\..." (or "X:/..."), or beyond MAX_PATH the long form
// "\\?\X:\...". No UNC path, no other "\\?\" or "\\.\" name, nothing
// relative. Anything else could reach another machine, a pipe or a device, or
// add arguments to a program's command line.
bool is_plain_local_path(const wchar_t* path);

// The long form "\\?\X:\..." of a plain local path, as Windows reads it: the
// short form made full ('/', "." and ".." resolved), the long form as it
// stands. False when the path is not plain or does not fit units.
bool long_local_path(const wchar_t* path, wchar_t* buffer, DWORD units);

// Reads [Spool] key of the job ini file as the job's client, with the default
// "". False (buffer "") when the path is not a plain local one or the client
// could not be impersonated.
bool read_job_ini(const wchar_t* job_ini_path, const wchar_t* key, wchar_t* buffer, DWORD units);

// What a "...: Skip" value (compared for equality, not used as a bit mask)
// makes of the job: 1 skips EMF jobs, 2 RAW jobs, 3 every job. The spool type
// is the job ini file's [Spool] Type, compared case-sensitively.
enum class spool_skip { none, emf, raw, always };
spool_skip job_skip(DWORD skip, const wchar_t* job_ini_path);

// One row of a stage's table of skips: the warning the stage logs when it is
// skipped so. A skip that its table lacks lets the stage run.
struct skip_warning {
    spool_skip skip;
    const char* warning;
};

// The table's warning for the skip, or nullptr when the stage runs.
template <size_t N>
const char* skip_warning_for(spool_skip skip, const skip_warning (&table)[N]) {
    for (const skip_warning& row : table) {
        if (row.skip == skip) return row.warning;
    }
    return nullptr;
}
