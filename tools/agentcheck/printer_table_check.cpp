// The printer table with the agent's rules: "count" as a number from any data
// of at most four bytes, printer1 to printer<count> but no further than 64
// numbers above the last printer value the key holds, each split at ";" into printer name and
// settings key name, the lower number winning a name given twice.
#include <windows.h>

#include <algorithm>

#include "agentcheck/checks.h"
#include "agentcheck/registry.h"
#include "common/contracts.h"

namespace agentcheck {
namespace {

const wchar_t kArea[] = L"printer table";

// The next token of text from `at` on, as the agent splits: runs of ";" are
// one separator, leading ones are skipped.
bool next_token(const std::wstring& text, size_t& at, std::wstring& token) {
    // Skipping first makes a run of separators act as one: for "HP;;Cfg" from 0 the first call
    // yields "HP" and leaves at on 2, the second skips to 4 and yields "Cfg". An empty string, or
    // one of only ";", gives false at once.
    at = text.find_first_not_of(L';', at);
    if (at == std::wstring::npos) return false;
    const size_t end = text.find(L';', at);
    token = text.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
    // at stays on the separator, or at the end, so the next call's skip starts there.
    at = end == std::wstring::npos ? text.size() : end;
    return true;
}

// Only for messages: the key path with the view's name in brackets after it.
std::wstring config_path(REGSAM view) {
    return std::wstring(L"HKLM\\") + contracts::kServerConfigKey + L" (" + view_name(view) + L")";
}

// True when the count value exists in that view, whatever its type or size; it is used to spot a
// table that the installed agent does not read.
bool has_count(REGSAM view) {
    owned::unique_hkey key;
    return open_key(HKEY_LOCAL_MACHINE, contracts::kServerConfigKey, view, key) == ERROR_SUCCESS &&
           read_raw(key.get(), contracts::kPrinterCountValue).present();
}

// The highest printer number up to count whose value the key holds, 0 when none.
DWORD last_printer_number(HKEY key, DWORD count) {
    // Walks every value of the key by index until enumeration stops, keeping the largest printer
    // number not above count; numbers above count are ignored.
    DWORD last = 0;
    wchar_t name[32];
    for (DWORD index = 0;; ++index) {
        // Reset on each turn because RegEnumValueW overwrites it with the length of the name it
        // returned.
        DWORD units = sizeof name / sizeof name[0];
        const LONG listed =
            RegEnumValueW(key, index, name, &units, nullptr, nullptr, nullptr, nullptr);
        // A name too long for the buffer is skipped rather than taken as the end, so the values
        // after it are still listed.
        if (listed == ERROR_MORE_DATA) continue;
        if (listed != ERROR_SUCCESS) break;
        const DWORD number = contracts::printer_number(name);
        if (number <= count && number > last) last = number;
    }
    return last;
}

void read_printers(report& out, installation& found, HKEY key, DWORD count) {
    // As the agent: every number up to the last printer value, and at most
    // 64 above it, each missing one an error; the rest are not tried.
    constexpr DWORD kTriedAboveLast = 64;
    const DWORD highest = last_printer_number(key, count);
    // highest never exceeds count, so the difference cannot wrap. With count 100 and printer10 as
    // the last value, 90 exceeds 64 and numbers up to 74 are tried; with count 20 and the same
    // last value, all 20 are. Count 0 tries none.
    const DWORD last = count - highest > kTriedAboveLast ? highest + kTriedAboveLast : count;
    // Every number above highest is missing, so one finding covers them all instead of one per
    // number.
    if (count > highest) {
        out.warning(
            kArea,
            L"\"count\" is " + std::to_wstring(count) + L" but no printer value above printer" +
                std::to_wstring(highest) +
                L" exists: every start logs an error for each missing number" +
                (last < count ? L" up to printer" + std::to_wstring(last) + L" and one for the rest"
                              : std::wstring()),
            L"set \"count\" to the number of the last printer value");
    }
    for (DWORD i = 1; i <= last; ++i) {
        const std::wstring name = contracts::kPrinterValuePrefix + std::to_wstring(i);
        const raw_value value = read_raw(key, name.c_str());
        if (!value.present()) {
            out.warning(kArea,
                        name +
                            L" is missing: that number is skipped, with an error in the log "
                            L"at every start",
                        L"add " + name +
                            L" (\"<printer name>;<settings key name>\") or lower "
                            L"\"count\"");
            continue;
        }
        const std::wstring text = read_text(value);
        size_t at = 0;
        printer_entry entry;
        // Both the printer name and the settings key must be present; anything after the second
        // token is ignored, so "A;B;C" reads as name A with key B.
        if (!next_token(text, at, entry.name) || !next_token(text, at, entry.settings_key)) {
            out.fault(kArea,
                      name + L" = " + quoted(text) +
                          L" has no settings key name: that printer is not served (the log "
                          L"has \"read_srvregcfg(): invalid registry key value.\", code 87)",
                      L"write " + name +
                          L" as \"<printer name>;<settings key name>\", then "
                          L"net stop Agent and net start Agent");
            continue;
        }
        // Numbers run upward, so an earlier entry with this name came from a lower number and
        // keeps its settings key.
        const auto same =
            std::find_if(found.printers.begin(), found.printers.end(),
                         [&](const printer_entry& p) { return p.name == entry.name; });
        if (same != found.printers.end()) {
            out.warning(kArea,
                        name + L" names the printer " + quoted(entry.name) +
                            L" again: the earlier value's settings key " +
                            quoted(same->settings_key) + L" is used",
                        L"remove " + name + L" or give it another printer name");
            continue;
        }
        std::wstring line = name + L": printer " + quoted(entry.name) + L", settings key " +
                            quoted(entry.settings_key);
        // read_text takes data of any type, so another type still yields the entry and only earns
        // a warning.
        if (value.type != REG_SZ) {
            out.warning(kArea, line + L" (stored as " + type_name(value.type) + L")",
                        L"write it as REG_SZ");
        } else {
            out.ok(kArea, line);
        }
        // Only entries that passed every test above reach the list.
        found.printers.push_back(entry);
    }
}

}  // namespace

void check_printer_table(report& out, installation& found) {
    // Messages name the view this check reads, found.view; other_has_table is looked up only when
    // another view is known.
    const std::wstring where = config_path(found.view);
    owned::unique_hkey key;
    const LONG opened = open_key(HKEY_LOCAL_MACHINE, contracts::kServerConfigKey, found.view, key);
    const bool other_has_table = found.other_view && has_count(found.other_view);
    const std::wstring binaries =
        L"the installed " +
        (found.agent_machine ? machine_name(found.agent_machine) + L" " : std::wstring()) +
        L"agent.exe";
    // A default raw_value is not present, so a key that failed to open reads like a missing count.
    const raw_value count_value =
        opened == ERROR_SUCCESS ? read_raw(key.get(), contracts::kPrinterCountValue) : raw_value();
    // Either the key could not be opened, or this view lacks count while the other view has one; a
    // count missing with no other table falls through to the number check below.
    if (opened != ERROR_SUCCESS || (!count_value.present() && other_has_table)) {
        if (opened != ERROR_SUCCESS && opened != ERROR_FILE_NOT_FOUND) {
            out.warning(kArea, where + L" could not be read (" + code_text(opened) + L")",
                        L"run the check from an elevated command prompt");
        } else if (other_has_table) {
            out.fault(kArea,
                      where + L" has no \"count\": the printer table is only in the " +
                          view_name(found.other_view) + L", which " + binaries +
                          L" does not read (on 64-bit Windows the 32-bit view is "
                          L"HKLM\\Software\\WOW6432Node)",
                      L"write the table in the " + view_name(found.view) + L" (reg.exe " +
                          reg_switch(found.view) +
                          L"), for example by running install.cmd of the package that matches "
                          L"the installed agent.exe; then net start Agent");
        } else {
            out.fault(kArea, where + L" is missing: the service stops right after it starts",
                      L"run install.cmd (it writes a starter configuration), or write \"count\" "
                      L"and \"printer1\"");
        }
        return;
    }
    DWORD count = 0;
    // read_number accepts zero to four bytes of any type: a REG_SZ "5" is the four bytes 35 00 00
    // 00 and reads as 53, which is why a type other than REG_DWORD is warned about below.
    if (!read_number(count_value, count)) {
        const std::wstring what = count_value.present()
                                      ? L"\"count\" is " + type_name(count_value.type) + L" of " +
                                            std::to_wstring(count_value.data.size()) +
                                            L" bytes, which the agent cannot read as a number"
                                      : std::wstring(L"\"count\" is missing");
        out.fault(kArea,
                  what + L" in " + where +
                      L": the service stops right after it starts (the log has "
                      L"\"read_srvregcfg(): failed to get settings via registry keys.\")",
                  L"reg add \"HKLM\\" + std::wstring(contracts::kServerConfigKey) +
                      L"\" /v count /t REG_DWORD /d <number of printer values> " +
                      reg_switch(found.view) + L", then net start Agent");
        return;
    }
    std::wstring read_from =
        where + L", the view " + binaries + L" reads: \"count\" " + std::to_wstring(count);
    if (count_value.type != REG_DWORD) {
        out.warning(kArea, read_from + L" (stored as " + type_name(count_value.type) + L")",
                    L"write \"count\" as REG_DWORD");
    } else {
        out.ok(kArea, read_from);
    }
    // found.printers is filled here, so the empty test below must follow this call.
    read_printers(out, found, key.get(), count);
    if (found.printers.empty()) {
        out.fault(kArea, L"no printer is served: every job is refused",
                  L"write printer1 as \"<printer name>;<settings key name>\" and \"count\" 1, "
                  L"then net stop Agent and net start Agent");
    }
    // Reported even when this view's table is fine, since edits made to the other table have no
    // effect.
    if (other_has_table) {
        out.warning(kArea,
                    L"a second printer table lies in the " + view_name(found.other_view) +
                        L", which " + binaries + L" does not read",
                    L"make changes in the " + view_name(found.view) +
                        L" only; remove the other table to avoid confusion");
    }
}

}  // namespace agentcheck
