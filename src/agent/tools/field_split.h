// The one ";" field splitter, for job messages and for the printer list: runs
// of separators count as one, so no field is empty, and leading and trailing
// ones are skipped.
#pragma once

#include <cstddef>
#include <cwchar>

#include "common/contracts.h"

// The next field at or after `at`: its start and length, with `at` moved past
// it. False when no field is left. The position lives with the caller, so
// several threads split at once, and the text itself is never written.
inline bool next_field(const wchar_t*& at, const wchar_t*& start, size_t& length) {
    while (*at == contracts::kMessageSeparator) ++at;
    start = at;
    while (*at != L'\0' && *at != contracts::kMessageSeparator) ++at;
    length = static_cast<size_t>(at - start);
    return length != 0;
}

// A field's room: at most contracts::kFieldUnits - 1 units and the terminator.
using field_text = wchar_t[contracts::kFieldUnits];

// Copies the field into its room, cutting a longer one, and always
// terminates: a field is cut, never refused.
inline void copy_field(field_text& target, const wchar_t* start, size_t length) {
    constexpr size_t kMostKept = contracts::kFieldUnits - 1;
    const size_t kept = length < kMostKept ? length : kMostKept;
    wmemcpy(target, start, kept);
    target[kept] = L'\0';
}
