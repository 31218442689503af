// The field splitter under its former name, for code not yet moved to
// field_split.h.
#pragma once

#include "agent/tools/field_split.h"

inline bool next_token(const wchar_t*& at, const wchar_t*& start, size_t& length) {
    return next_field(at, start, length);
}
