// Starting a program in a user's session (or, for the self session, hidden in
// the service's own context).
#pragma once

#include <windows.h>

#include <cstdint>

// The input-idle wait and the pause that replaces it never last longer than
// this, whatever idle_timeout asks for (a per-user setting can ask for ever).
constexpr uint32_t kMaxIdleWaitMs = 60000;

// How a program is started, made only by name: launch_options::hidden(), not
// a row of numbers.
class launch_options {
public:
    // Shown as the program asks; not waited for.
    static launch_options shown() { return launch_options(false, false, 0, nullptr); }
    // Hidden; not waited for.
    static launch_options hidden() { return launch_options(true, false, 0, nullptr); }
    // Shown, and waited for until its input is idle, at most idle_ms (cut to
    // kMaxIdleWaitMs). A program that cannot be waited for so is given the
    // same time as a pause instead, which pause_end (the service's terminate
    // event), when set, ends at once.
    static launch_options wait_idle(uint32_t idle_ms, HANDLE pause_end = nullptr) {
        return launch_options(false, true, idle_ms, pause_end);
    }

    const bool hide_window;
    const bool wait_for_idle;
    const uint32_t idle_timeout;  // ms; read only with wait_for_idle
    const HANDLE pause_end;

private:
    launch_options(bool hide, bool wait, uint32_t idle_ms, HANDLE end)
        : hide_window(hide), wait_for_idle(wait), idle_timeout(idle_ms), pause_end(end) {}
};

// On true the caller owns *process and closes it. The platform takes the
// program from the start of the command line.
bool exec_user_app(uint32_t session_id, wchar_t* command_line, HANDLE* process,
                   const launch_options& options);

// Same, with the program's full path as the application name: the platform
// then starts that very file and hands the command line over unchanged.
bool exec_user_app(uint32_t session_id, const wchar_t* application, wchar_t* command_line,
                   HANDLE* process, const launch_options& options);

// One of the printer's own programs, install_dir\program. Started by its full
// path, so that no file planted on a blank of the path ("C:\Tools\TIF.exe"
// for "C:\Tools\TIF Printer\progress.exe") runs instead. On the program's
// command line a path without blanks stands bare, as always; one with a blank
// stands in quotes, so that the program's argument split still finds the
// arguments behind it.
class installed_program {
public:
    static constexpr size_t kPathUnits = 1024;

    // False (ERROR_INSUFFICIENT_BUFFER) when the path does not fit.
    bool locate(const wchar_t* install_dir, const wchar_t* program);
    const wchar_t* path() const { return path_; }
    const wchar_t* command_name() const { return command_name_; }

private:
    wchar_t path_[kPathUnits] = {};
    wchar_t command_name_[kPathUnits + 2] = {};
};
