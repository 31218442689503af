/*
 * Keeps findings in the order the checks add them and renders them two ways: text lines ending in
 * a count of each mark and the exit code, or one JSON document with the overall result first. The
 * exit code comes from the worst mark found. write_out then sends either rendering to the console
 * as UTF-16, or to a redirected handle as UTF-8.
 */
#include "agentcheck/report.h"

#include <windows.h>

#include <cstdio>

namespace agentcheck {
namespace {

const wchar_t* mark_text(status mark) {
    switch (mark) {
        case status::ok:
            // Every mark is seven characters wide, like "[FAULT]", so the areas after them line
            // up.
            return L"[ok]   ";
        case status::warning:
            return L"[WARN] ";
        default:
            return L"[FAULT]";
    }
}

const wchar_t* mark_name(status mark) {
    switch (mark) {
        case status::ok:
            return L"ok";
        case status::warning:
            return L"warning";
        default:
            return L"fault";
    }
}

std::wstring json_string(const std::wstring& text) {
    std::wstring out = L"\"";
    for (const wchar_t c : text) {
        switch (c) {
            case L'"':
                out += L"\\\"";
                break;
            case L'\\':
                out += L"\\\\";
                break;
            case L'\n':
                out += L"\\n";
                break;
            case L'\r':
                out += L"\\r";
                break;
            case L'\t':
                out += L"\\t";
                break;
            default:
                if (c < 0x20) {
                    wchar_t escaped[8];
                    swprintf(escaped, 8, L"\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    return out + L"\"";
}

}  // namespace

finding& report::add(status mark, const std::wstring& area, const std::wstring& found,
                     const std::wstring& advice) {
    findings_.push_back(finding{mark, area, found, advice, {}});
    // The reference lets a caller append details, but only until the next add, which may move the
    // vector's elements.
    return findings_.back();
}

finding& report::ok(const std::wstring& area, const std::wstring& found) {
    return add(status::ok, area, found);
}

finding& report::warning(const std::wstring& area, const std::wstring& found,
                         const std::wstring& advice) {
    return add(status::warning, area, found, advice);
}

finding& report::fault(const std::wstring& area, const std::wstring& found,
                       const std::wstring& advice) {
    return add(status::fault, area, found, advice);
}

// The first fault decides at once; warnings alone give kWarnings, and an empty report gives
// kAllOk. kCheckFailed is never returned here.
int report::exit_code() const {
    int code = kAllOk;
    for (const finding& f : findings_) {
        if (f.mark == status::fault) return kFaults;
        if (f.mark == status::warning) code = kWarnings;
    }
    return code;
}

std::wstring report::text() const {
    std::wstring out;
    size_t counts[3] = {};
    for (const finding& f : findings_) {
        // Indexed by the enum's order: ok 0, warning 1, fault 2.
        ++counts[static_cast<int>(f.mark)];
        out += mark_text(f.mark);
        out += L" " + f.area + L": " + f.found;
        if (!f.advice.empty()) out += L" => " + f.advice;
        out += L"\n";
        // Details go one per line, indented under their finding.
        for (const std::wstring& line : f.details) out += L"          " + line + L"\n";
    }
    out += L"\n" + std::to_wstring(counts[0]) + L" ok, " + std::to_wstring(counts[1]) +
           L" warning(s), " + std::to_wstring(counts[2]) + L" fault(s); exit code " +
           std::to_wstring(exit_code()) + L"\n";
    return out;
}

std::wstring report::json() const {
    const int code = exit_code();
    // The overall result is derived back from the exit code, so the two always agree.
    const status worst = code == kFaults     ? status::fault
                         : code == kWarnings ? status::warning
                                             : status::ok;
    std::wstring out = L"{\n  \"result\": " + json_string(mark_name(worst)) +
                       L",\n  \"exit_code\": " + std::to_wstring(code) + L",\n  \"checks\": [";
    for (size_t i = 0; i < findings_.size(); ++i) {
        const finding& f = findings_[i];
        // A comma precedes every element but the first.
        out += i ? L",\n    {" : L"\n    {";
        out += L"\"status\": " + json_string(mark_name(f.mark)) + L", \"area\": " +
               json_string(f.area) + L", \"found\": " + json_string(f.found) + L", \"advice\": " +
               json_string(f.advice) + L", \"details\": [";
        for (size_t d = 0; d < f.details.size(); ++d) {
            out += (d ? L", " : L"") + json_string(f.details[d]);
        }
        out += L"]}";
    }
    out += L"\n  ]\n}\n";
    return out;
}

void write_out(const std::wstring& text) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    DWORD written = 0;
    // GetConsoleMode succeeds only on a console, which takes UTF-16 directly; files and pipes get
    // UTF-8 instead.
    if (GetConsoleMode(out, &mode)) {
        WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
    // The first call only measures; zero means empty text or a failed conversion, and then nothing
    // is written.
    if (bytes <= 0) return;
    std::string utf8(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0], bytes,
                        nullptr, nullptr);
    WriteFile(out, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

std::wstring quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

}  // namespace agentcheck
