/*
 * Builds the bytes of one log entry in a fixed 16 KiB buffer: format_entry writes a header (kind,
 * module file, line, local time), then the message, then the error code for errors; format_trace
 * writes a one-line call record without a time. Every byte passes through put, which drops what is
 * past capacity, and append turns each "\n" into CR LF. Only the message is escaped and cut,
 * leaving kEntryTailBytes free so the tail still fits. compose_wide turns a wide format and its
 * arguments into a message before format_entry sees it.
 */
#include "diag/log_format.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

namespace diag {
namespace {

// Fixed English names: entries must read the same whatever the system language.
const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// What follows the message: "\r\nerrcode: -2147483648\r\n\r\n" at most.
constexpr size_t kEntryTailBytes = 32;

void append_time(entry_buffer& out, const SYSTEMTIME& t) {
    const char* day = t.wDayOfWeek < 7 ? kDays[t.wDayOfWeek] : "???";
    const char* month = (t.wMonth >= 1 && t.wMonth <= 12) ? kMonths[t.wMonth - 1] : "???";
    out.appendf("time: %s %s %02u %02u:%02u:%02u %u;\n", day, month, unsigned{t.wDay},
                unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond}, unsigned{t.wYear});
}

}  // namespace

void entry_buffer::put(char c) {
    // Bytes past capacity are dropped silently, so every append is bounded without checks of its
    // own.
    if (size_ < capacity) bytes_[size_++] = c;
}

void entry_buffer::append(const char* text) {
    for (; *text; ++text) {
        if (*text == '\n') put('\r');
        put(*text);
    }
}

// The 0xFFFF mask keeps a UTF-16 unit: 0x00E9 stays byte 0xE9, while 0x20AC becomes '?'.
void entry_buffer::append(const wchar_t* text) {
    for (; *text; ++text) {
        const unsigned unit = static_cast<unsigned>(*text) & 0xFFFFu;
        const char c = unit <= 0xFFu ? static_cast<char>(unit) : '?';
        if (c == '\n') put('\r');
        put(c);
    }
}

// All or nothing: 0x1B takes four bytes "\x1b", '\n' takes two "\n", and a unit that would pass
// `end` stores nothing.
bool entry_buffer::put_visible(unsigned unit, bool c1_is_control, size_t end) {
    char shown[4] = {static_cast<char>(unit)};
    size_t length = 1;
    if (unit < 0x20u || unit == 0x7Fu || (c1_is_control && unit >= 0x80u && unit <= 0x9Fu)) {
        const char* const kHex = "0123456789abcdef";
        const char named = unit == '\r' ? 'r' : unit == '\n' ? 'n' : unit == '\t' ? 't' : '\0';
        shown[0] = '\\';
        shown[1] = named ? named : 'x';
        shown[2] = kHex[(unit >> 4) & 0xFu];
        shown[3] = kHex[unit & 0xFu];
        length = named ? 2 : 4;
    }
    if (size_ + length > end) return false;
    for (size_t i = 0; i < length; ++i) bytes_[size_++] = shown[i];
    return true;
}

size_t entry_buffer::message_end(size_t keep_free) const {
    // A keep_free of capacity or more gives 0, so no message byte fits; kEntryTailBytes gives
    // 16384 - 32 = 16352.
    return keep_free < capacity ? capacity - keep_free : 0;
}

void entry_buffer::append_message(const char* text, size_t keep_free) {
    const size_t end = message_end(keep_free);
    for (; *text; ++text) {
        // Bytes 0x80..0x9F pass through unescaped here; only wide text treats them as controls.
        if (!put_visible(static_cast<unsigned char>(*text), false, end)) return;
    }
}

void entry_buffer::append_message(const wchar_t* text, size_t keep_free) {
    const size_t end = message_end(keep_free);
    for (; *text; ++text) {
        const unsigned unit = static_cast<unsigned>(*text) & 0xFFFFu;
        // The first unit that does not fit ends the message, so it is cut at a whole escape.
        if (!put_visible(unit <= 0xFFu ? unit : '?', true, end)) return;
    }
}

// Text longer than 1023 bytes is cut by vsnprintf; a negative result (a formatting failure)
// appends nothing.
void entry_buffer::appendf(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n >= 0) append(text);
}

template <typename FileChar, typename MessageChar>
void format_entry_of(entry_buffer& out, entry_kind kind, const FileChar* file, unsigned line,
                     const SYSTEMTIME& time, const MessageChar* message, int code) {
    // The leading "\n" becomes CR LF, so each entry starts on a fresh line after the previous
    // entry.
    out.append(kind == entry_kind::error ? "\nERROR: file: " : "\nWARNING: file: ");
    out.append(file);
    out.appendf("; line: %u; ", line);
    append_time(out, time);
    out.append("message: ");
    out.append_message(message, kEntryTailBytes);
    if (kind == entry_kind::error) {
        // At most "\r\nerrcode: -2147483648\r\n\r\n", 26 bytes, which fits the 32 reserved above.
        out.appendf("\nerrcode: %i\n\n", code);
    } else {
        out.append("\n\n");
    }
}

void format_entry(entry_buffer& out, entry_kind kind, const char* file, unsigned line,
                  const SYSTEMTIME& time, const char* message, int code) {
    format_entry_of(out, kind, file, line, time, message, code);
}

void format_entry(entry_buffer& out, entry_kind kind, const wchar_t* file, unsigned line,
                  const SYSTEMTIME& time, const wchar_t* message, int code) {
    format_entry_of(out, kind, file, line, time, message, code);
}

void format_entry(entry_buffer& out, entry_kind kind, const char* file, unsigned line,
                  const SYSTEMTIME& time, const wchar_t* message, int code) {
    format_entry_of(out, kind, file, line, time, message, code);
}

void format_trace(entry_buffer& out, const char* file, unsigned line, const char* caller,
                  const char* callee) {
    out.append("module ");
    out.append(caller);
    out.append(" exec ");
    out.append(callee);
    out.append(" in ");
    out.append(file);
    out.appendf(" at %u\n", line);
}

void compose_wide(wchar_t* out, size_t units, const wchar_t* format, va_list args) {
    // With no room for even a terminator, the buffer is not touched.
    if (units == 0) return;
    // Bounded and always terminated: a longer text is cut at units - 1. Unlike
    // the standard vswprintf, it reads %s as a wide string with every compiler.
    out[0] = L'\0';  // what stays if composing fails
    _vsnwprintf_s(out, units, _TRUNCATE, format, args);
}

}  // namespace diag
