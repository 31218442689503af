// Each printer's settings key: every value that the agent reads, as it reads
// it, and what a missing or wrongly typed one does; then the running user's
// own copy, of which every group is taken whole or not at all.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <set>
#include <vector>

#include "agentcheck/checks.h"
#include "agentcheck/registry.h"

namespace agentcheck {
namespace {

// Where a value is read: only machine-wide, or per user in a group that is
// taken whole from one key (P: preprocessing, D: delivery), or alone.
enum class group { machine, preprocessing, delivery, alone };

// One row per value the checks read. It holds the value's name and type, the group that decides
// whether a user's copy counts, the default quoted in reg add advice, and the mark and text
// reported when the value is missing or unreadable.
struct value_rule {
    const wchar_t* name;
    DWORD type;  // REG_DWORD or REG_SZ
    group home;
    const wchar_t* default_value;  // what install.cmd writes, for the advice
    // status::ok marks a value whose absence only gets a note without advice, because a default
    // applies.
    status missing_mark;
    const wchar_t* if_missing;
};

const wchar_t kNoPreprocessing[] = L"preprocessing is off, with a warning in the log for every job";
const wchar_t kNoDelivery[] =
    L"nothing is delivered: the delivery group needs all five values, whatever the transfer "
    L"mode (the log has \"run_client_app(): failed to read_reg_settings().\")";

// Rows come out in report order. check_machine_key keeps an array parallel to this table, and
// rule_named finds rows by name. The two preprocessing rows and the five delivery rows form the
// groups that check_user_copy tests.
const value_rule kRules[] = {
    {L"Allow guest session", REG_DWORD, group::machine, L"0", status::ok, L"taken as 0 (off)"},
    {L"Allow domain session", REG_DWORD, group::machine, L"0", status::ok, L"taken as 0 (off)"},
    {L"Allow self session", REG_DWORD, group::machine, L"0", status::ok, L"taken as 0 (off)"},
    {L"Installation Directory", REG_SZ, group::machine, L"<installation directory>", status::fault,
     L"every job fails once its session is found (\"processing(): failed to get \\\"Installation "
     L"Directory\\\" value via HKLM hive.\")"},
    {L"Preprocessing: Enabled", REG_DWORD, group::preprocessing, L"0", status::warning,
     kNoPreprocessing},
    {L"Preprocessing: Application", REG_SZ, group::preprocessing, L"", status::warning,
     kNoPreprocessing},
    {L"Preprocessing: Skip", REG_DWORD, group::alone, L"0", status::ok,
     L"taken as 0 (never skipped)"},
    {L"Client Application", REG_SZ, group::delivery, L"", status::fault, kNoDelivery},
    {L"Transfer Mode", REG_DWORD, group::delivery, L"2", status::fault, kNoDelivery},
    {L"Target window title", REG_SZ, group::delivery, L"", status::fault, kNoDelivery},
    {L"Message ID", REG_DWORD, group::delivery, L"0", status::fault, kNoDelivery},
    {L"Output Directory", REG_SZ, group::delivery, L"%PUBLIC%\\Documents", status::fault,
     kNoDelivery},
    {L"Application: Skip", REG_DWORD, group::alone, L"0", status::ok,
     L"taken as 0 (never skipped)"},
    {L"Timeout", REG_DWORD, group::alone, L"5000", status::ok,
     L"taken as 5000 ms (transfer mode 1 logs a warning for every job)"},
    {L"RAW: Enabled", REG_DWORD, group::machine, L"0", status::ok,
     L"taken as 0 (spool files are deleted)"},
};

// A value as the agent would see it.
struct seen_value {
    raw_value raw;
    // For REG_DWORD rules this means read_number turned the stored data into a number; for text
    // rules, only that the value is present.
    bool readable = false;  // the agent reads it
    DWORD number = 0;
    std::wstring text;
};

// The raw value is read once, and the number or text form is derived from the rule's type. The
// other form keeps its default, 0 or empty.
seen_value see(HKEY key, const value_rule& rule) {
    seen_value seen;
    seen.raw = read_raw(key, rule.name);
    if (rule.type == REG_DWORD) {
        seen.readable = read_number(seen.raw, seen.number);
    } else {
        seen.readable = seen.raw.present();
        seen.text = read_text(seen.raw);
    }
    return seen;
}

// A program as Windows finds it from the head of a command line: the file, or
// the file with ".exe" appended.
bool program_exists(const std::wstring& path) { return is_file(path) || is_file(path + L".exe"); }

// One line per settings key value, in that key's area.
class settings_lines {
public:
    // area_ names the key in every line; key_path_ is the HKLM form used in reg add advice.
    settings_lines(report& out, const std::wstring& key_name, REGSAM view)
        : out_(out),
          area_(L"settings " + quoted(key_name)),
          key_path_(L"HKLM\\Software\\" + key_name),
          view_(view) {}

    const std::wstring& area() const { return area_; }

    // Example: a missing Timeout gives an ok line, "Timeout" is missing: taken as 5000 ms..., with
    // no advice. A missing Transfer Mode gives a fault with reg add ... /t REG_DWORD /d "2" and
    // the switch for view_.
    void missing(const value_rule& rule, const std::wstring& why) {
        const std::wstring type = rule.type == REG_DWORD ? L"REG_DWORD" : L"REG_SZ";
        const std::wstring advice = L"run install.cmd again (it adds missing values), or reg add " +
                                    quoted(key_path_) + L" /v " + quoted(rule.name) + L" /t " +
                                    type + L" /d " + quoted(rule.default_value) + L" " +
                                    reg_switch(view_);
        out_.add(rule.missing_mark, area_, quoted(rule.name) + L" " + why + L": " + rule.if_missing,
                 rule.missing_mark == status::ok ? L"" : advice);
    }

    void value(status mark, const value_rule& rule, const std::wstring& shown,
               const std::wstring& advice = std::wstring()) {
        out_.add(mark, area_, quoted(rule.name) + L" = " + shown, advice);
    }

private:
    report& out_;
    std::wstring area_;
    std::wstring key_path_;
    REGSAM view_;
};

std::wstring number_text(const seen_value& seen) {
    // Shows the number. When the value was stored other than as REG_DWORD, the stored type's name
    // follows.
    return std::to_wstring(seen.number) +
           (seen.raw.type == REG_DWORD ? L"" : L" (stored as " + type_name(seen.raw.type) + L")");
}

// used says whether the current settings start this program. An unused value is never a fault; a
// missing program then only warns.
void check_command(report& out, const std::wstring& area, const value_rule& rule,
                   const std::wstring& command, bool used) {
    const std::wstring shown = quoted(rule.name) + L" = " + command;
    const status missing_mark = used ? status::fault : status::warning;
    const std::wstring use = used ? L"" : L" (not used by the current settings)";
    if (command.empty()) {
        if (used) {
            out.fault(area, shown + L"empty: there is nothing to start",
                      L"write the program's full path, quoted if it holds a blank");
        } else {
            out.ok(area, shown + L"empty" + use);
        }
        return;
    }
    // Quoted: only the text between the quotes is checked, as is or with .exe appended.
    if (command[0] == L'"') {
        const size_t end = command.find(L'"', 1);
        const std::wstring program = command.substr(1, end == std::wstring::npos ? end : end - 1);
        if (program_exists(program)) {
            out.ok(area, shown + use);
        } else {
            out.add(missing_mark, area,
                    shown + L": the program " + quoted(program) + L" does not exist" + use,
                    L"install the program there or correct the value");
        }
        return;
    }
    // Unquoted: Windows tries each blank in turn as the end of the program's name
    // and runs the first program that it finds.
    std::vector<std::wstring> found;
    // Each head up to a blank is tested, and last the whole command, when blank is npos. found
    // keeps the existing heads in order, shortest first.
    for (size_t blank = command.find(L' ');; blank = command.find(L' ', blank + 1)) {
        if (program_exists(command.substr(0, blank))) found.push_back(command.substr(0, blank));
        if (blank == std::wstring::npos) break;
    }
    const std::wstring first = command.substr(0, command.find(L' '));
    // Example: C:\Tools\app.exe /job finds only C:\Tools\app.exe, which equals first, so it
    // passes. C:\Program Files\App\app.exe /job with only the full path existing finds one head
    // that is not first, so it falls through to the warning.
    if (found.size() == 1 && found.front() == first) {
        out.ok(area, shown + use);
        return;
    }
    if (found.empty()) {
        out.add(missing_mark, area,
                shown + L": no program of that name exists" +
                    (first == command ? L"" : L" (and the path is not quoted)") + use,
                L"install the program or correct the value; quote a path that holds a blank");
        return;
    }
    // The longest existing head is taken as the program meant. If it is also the only one found,
    // nothing shadows it yet, but a file planted at a shorter head would. Otherwise the shortest
    // existing head runs instead. The advice quotes meant and keeps the rest of the command.
    const std::wstring& meant = found.back();
    const std::wstring runs =
        found.front() == meant ? L": a program that anyone who may write there plants runs instead"
                               : L", which exists: it runs instead of " + quoted(meant);
    out.warning(area,
                shown + L": the path holds a blank and is not quoted, so Windows tries " +
                    quoted(first + L".exe") + L" first" + runs + use,
                L"write it quoted: " + quoted(meant) + command.substr(meant.size()));
}

// Passes only for an existing directory that holds all three helper programs. lacking lists the
// missing ones, comma-separated, for both the message and the advice.
void check_directory(report& out, const std::wstring& area, const value_rule& rule,
                     const std::wstring& dir) {
    const std::wstring shown = quoted(rule.name) + L" = " + dir;
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        out.fault(area,
                  shown + L": no such directory, so every job fails once its session is found",
                  L"write the folder of progress.exe, jobdisp.exe and winrelay.exe");
        return;
    }
    std::wstring lacking;
    for (const wchar_t* program : {L"progress.exe", L"jobdisp.exe", L"winrelay.exe"}) {
        if (!is_file(dir + L"\\" + program))
            lacking += (lacking.empty() ? L"" : L", ") + std::wstring(program);
    }
    if (lacking.empty()) {
        out.ok(area, shown + L", which holds progress.exe, jobdisp.exe and winrelay.exe");
        return;
    }
    out.fault(area,
              shown + L" lacks " + lacking +
                  L": the job fails at that stage (\"exec_user_app(): failed to "
                  L"CreateProcessAsUser().\", code 2)",
              L"put " + lacking + L" into " + dir +
                  L" (progress.exe and jobdisp.exe are the printer's own programs; winrelay.exe "
                  L"comes with this package: run install.cmd /dir with this folder)");
}

// Any value but 1, 2 and 3, 0 included, reads as never skipped.
std::wstring skip_meaning(DWORD skip) {
    switch (skip) {
        case 1:
            return L"skipped for EMF jobs";
        case 2:
            return L"skipped for RAW jobs";
        case 3:
            return L"skipped for every job";
        default:
            return L"never skipped";
    }
}

// mode and enabled point at the Transfer Mode and Preprocessing: Enabled values read beforehand,
// so a text value can be judged by whether the current settings use it.
void check_value(report& out, settings_lines& lines, const value_rule& rule, const seen_value& seen,
                 const seen_value* mode, const seen_value* enabled) {
    const std::wstring name = rule.name;
    if (rule.type == REG_DWORD) {
        const std::wstring shown = number_text(seen);
        // A number read from another stored type still counts, but with a warning.
        status mark = seen.raw.type == REG_DWORD ? status::ok : status::warning;
        std::wstring note;
        std::wstring advice = mark == status::ok ? L"" : L"write it as REG_DWORD";
        if (name == L"Allow guest session" && seen.number) {
            note =
                L": a job of the user Guest without a Guest session runs in the console or "
                L"first active session";
        } else if (name == L"Allow domain session" && seen.number) {
            note =
                L": a job of a user whom the service has not seen log on runs in the console "
                L"or first active session";
        } else if (name == L"Allow self session" && seen.number) {
            mark = status::warning;
            note =
                L": every program of every job runs as LocalSystem, in the service's own "
                L"context, on a job ini path the client chose";
            advice =
                L"set it to 0 unless every local user may be trusted with LocalSystem's "
                L"rights (a machine without user sessions)";
        } else if (name == L"Transfer Mode") {
            const wchar_t* const modes[] = {
                L": start the client application with the job ini path",
                L": hand the job to the window \"Target window title\" through winrelay.exe",
                L": no delivery"};
            // Only 0, 1 and 2 have an entry in modes, so larger numbers are caught before
            // indexing.
            if (seen.number <= 2) {
                note = modes[seen.number];
            } else {
                mark = status::warning;
                note = L": not supported, nothing is delivered (a warning for every job)";
                advice = L"set 0, 1 or 2";
            }
        } else if (name == L"Preprocessing: Skip" || name == L"Application: Skip") {
            note = L": " + skip_meaning(seen.number);
        } else if (name == L"Timeout") {
            note = L" ms";
        } else if (name == L"RAW: Enabled") {
            note = seen.number ? L": spool files are kept" : L": spool files are deleted";
        } else if (name == L"Preprocessing: Enabled") {
            note = seen.number ? L": preprocessing runs" : L": preprocessing is off";
        }
        lines.value(mark, rule, shown + note, advice);
        return;
    }
    // A text value of another type gets this warning and still goes through the checks below. The
    // generic ok line at the end is kept for REG_SZ only, so such a value is not also shown as
    // fine.
    if (seen.raw.type != REG_SZ) {
        lines.value(status::warning, rule,
                    quoted(seen.text) + L" stored as " + type_name(seen.raw.type) +
                        L": the agent reads its bytes as text, unexpanded",
                    L"write it as REG_SZ");
    }
    if (name == L"Installation Directory") {
        check_directory(out, lines.area(), rule, seen.text);
    } else if (name == L"Preprocessing: Application") {
        check_command(out, lines.area(), rule, seen.text, enabled && enabled->number != 0);
    } else if (name == L"Client Application") {
        // Client Application is used in modes 0 and 1; an unreadable mode counts as not used.
        check_command(out, lines.area(), rule, seen.text,
                      mode && mode->readable && mode->number <= 1);
    } else if (name == L"Target window title" && mode && mode->readable && mode->number == 1 &&
               seen.text.empty()) {
        lines.value(status::warning, rule, L"empty, but transfer mode 1 looks for that window",
                    L"write the target window's exact title");
    } else if (seen.raw.type == REG_SZ) {
        lines.value(status::ok, rule, quoted(seen.text));
    }
}

const value_rule& rule_named(const wchar_t* name) {
    // Linear search by exact, case-sensitive name. Callers pass names taken from kRules.
    return *std::find_if(std::begin(kRules), std::end(kRules),
                         [&](const value_rule& r) { return lstrcmpW(r.name, name) == 0; });
}

void check_machine_key(report& out, const std::wstring& key_name, REGSAM view) {
    settings_lines lines(out, key_name, view);
    owned::unique_hkey key;
    const LONG opened = open_key(HKEY_LOCAL_MACHINE, L"Software\\" + key_name, view, key);
    // A key that cannot be opened gives one fault and no value lines.
    if (opened != ERROR_SUCCESS) {
        out.fault(lines.area(),
                  L"HKLM\\Software\\" + key_name + L" (" + view_name(view) + L"): " +
                      code_text(static_cast<DWORD>(opened)) +
                      L"; without it every job of this printer is refused or fails",
                  L"run install.cmd /key " + quoted(key_name) +
                      L" (it writes every missing value), or correct the printer's value in "
                      L"the printer table");
        return;
    }
    // seen[i] belongs to kRules[i]. All values are read first, so mode and enabled are known
    // before any value is judged.
    seen_value seen[sizeof kRules / sizeof kRules[0]];
    for (size_t i = 0; i < sizeof kRules / sizeof kRules[0]; ++i)
        seen[i] = see(key.get(), kRules[i]);
    // The pointer difference from kRules is the row index of the named rule.
    const seen_value* mode = &seen[&rule_named(L"Transfer Mode") - kRules];
    const seen_value* enabled = &seen[&rule_named(L"Preprocessing: Enabled") - kRules];
    for (size_t i = 0; i < sizeof kRules / sizeof kRules[0]; ++i) {
        // Unreadable means missing, or present in a type the reading rejects. The type and byte
        // count go into the line to tell which.
        if (!seen[i].readable) {
            lines.missing(kRules[i], seen[i].raw.present()
                                         ? L"is " + type_name(seen[i].raw.type) + L" of " +
                                               std::to_wstring(seen[i].raw.data.size()) +
                                               L" bytes, which the agent cannot read as a number"
                                         : std::wstring(L"is missing"));
            continue;
        }
        check_value(out, lines, kRules[i], seen[i], mode, enabled);
    }
}

std::wstring group_name(group home) {
    return home == group::preprocessing ? L"preprocessing group (\"Preprocessing: Enabled\", "
                                          L"\"Preprocessing: Application\")"
                                        : L"delivery group (\"Client Application\", \"Transfer "
                                          L"Mode\", \"Target window title\", \"Message ID\", "
                                          L"\"Output Directory\")";
}

void check_user_copy(report& out, const std::wstring& key_name, REGSAM view,
                     const running_user& user) {
    const std::wstring area = L"per-user copy " + quoted(key_name) + L" of " + user.name;
    // The user's hive under HKEY_USERS is opened by SID, in the same view as the HKLM key.
    const std::wstring path = user.sid + L"\\Software\\" + key_name;
    owned::unique_hkey key;
    const LONG opened = open_key(HKEY_USERS, path, view, key);
    // Having no copy is the normal case: all settings come from HKLM.
    if (opened == ERROR_FILE_NOT_FOUND) {
        out.ok(area, L"none: every group comes from HKLM");
        return;
    }
    if (opened != ERROR_SUCCESS) {
        out.warning(area,
                    L"HKEY_USERS\\" + path + L" could not be read (" + code_text(opened) + L")",
                    L"run the check as the user whose copy it is");
        return;
    }
    // A group counts from the copy only if all of its values are readable there. Example: a
    // delivery group with four of its five values warns, names the fifth, and none of the four is
    // used.
    for (const group home : {group::preprocessing, group::delivery}) {
        std::wstring have, lack;
        for (const value_rule& rule : kRules) {
            if (rule.home != home) continue;
            std::wstring& list = see(key.get(), rule).readable ? have : lack;
            list += (list.empty() ? L"" : L", ") + quoted(rule.name);
        }
        if (have.empty()) {
            out.ok(area, L"the " + group_name(home) + L" comes from HKLM (none in this copy)");
        } else if (lack.empty()) {
            out.ok(area, L"the " + group_name(home) + L" comes from this copy");
        } else {
            out.warning(area,
                        L"the " + group_name(home) + L" lacks " + lack +
                            L" here, so the whole group comes from HKLM (a group is taken "
                            L"whole): this copy's " +
                            have + L" are not used",
                        L"add " + lack +
                            L" to this copy, or remove the group's other values "
                            L"from it");
        }
    }
    // Values outside both groups: alone ones count singly from the copy. Machine ones are read
    // only from HKLM, so copies of them are reported as unused.
    std::wstring alone, ignored;
    for (const value_rule& rule : kRules) {
        if (!see(key.get(), rule).readable) continue;
        if (rule.home == group::alone) alone += (alone.empty() ? L"" : L", ") + quoted(rule.name);
        if (rule.home == group::machine)
            ignored += (ignored.empty() ? L"" : L", ") + quoted(rule.name);
    }
    if (!alone.empty()) out.ok(area, alone + L" from this copy, each on its own");
    if (!ignored.empty()) {
        out.warning(area, ignored + L" are read only from HKLM: this copy's are not used",
                    L"set them in HKLM\\Software\\" + key_name);
    }
}

}  // namespace

running_user current_user() {
    running_user user;
    // Room for 256 characters and the terminator. If GetUserNameW fails, name is left as
    // constructed.
    wchar_t name[257] = {};
    DWORD size = 257;
    if (GetUserNameW(name, &size)) user.name = name;
    HANDLE token = nullptr;
    // Without a token, or later without its user, the SID stays empty, and check_settings then
    // skips the per-user copy.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
    const owned::unique_handle owned_token(token);
    // Room for TOKEN_USER and the largest SID, so one GetTokenInformation call suffices.
    BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD needed = 0;
    wchar_t* text = nullptr;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        // ConvertSidToStringSidW allocates text with LocalAlloc; unique_local releases it once it
        // is copied into user.sid.
        const owned::unique_local release(text);
        user.sid = text;
    }
    return user;
}

bool is_file(const std::wstring& path) {
    // Directories and paths that cannot be read both give false.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void check_settings(report& out, const installation& found) {
    const running_user user = current_user();
    // Printers can share a settings key; done makes each key be checked once, in the view
    // choose_view set.
    std::set<std::wstring> done;
    for (const printer_entry& printer : found.printers) {
        if (!done.insert(printer.settings_key).second) continue;
        check_machine_key(out, printer.settings_key, found.view);
        if (!user.sid.empty()) check_user_copy(out, printer.settings_key, found.view, user);
    }
}

}  // namespace agentcheck
