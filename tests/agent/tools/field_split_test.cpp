// The ";" field splitter that job messages and the printer list share, and
// the copy that cuts a field at its room.
#include <gtest/gtest.h>

#include <cstddef>
#include <cwchar>
#include <string>
#include <vector>

#include "agent/tools/field_split.h"

namespace {

// Collects every field next_field yields. next_field moves at past each field and sets start and
// length; a field is the length units from start and is not terminated.
std::vector<std::wstring> split_all(const std::wstring& text) {
    std::vector<std::wstring> fields;
    const wchar_t* at = text.c_str();
    const wchar_t* start = nullptr;
    size_t length = 0;
    while (next_field(at, start, length)) fields.emplace_back(start, length);
    // Once no field is left, the position stays at the end.
    EXPECT_EQ(L'\0', *at);
    // Further calls keep failing instead of reading past the end.
    EXPECT_FALSE(next_field(at, start, length));
    return fields;
}

TEST(FieldSplit, RunsOfSeparatorsCountAsOneAndNoFieldIsEmpty) {
    const std::wstring long_field(5000, L'x');
    struct split_case {
        const char* name;
        std::wstring text;
        std::vector<std::wstring> fields;
    } const cases[] = {
        {"empty text", L"", {}},
        {"separators only", L";;;", {}},
        {"one field", L"Office", {L"Office"}},
        {"three fields",
         L"Office;C:\\jobs\\1.ini;alice",
         {L"Office", L"C:\\jobs\\1.ini", L"alice"}},
        {"run of separators", L"Office;;;;alice", {L"Office", L"alice"}},
        {"leading separators", L";;Office;alice", {L"Office", L"alice"}},
        {"trailing separators", L"Office;alice;;", {L"Office", L"alice"}},
        {"blanks are text", L" ; a b ;", {L" ", L" a b "}},
        {"long field whole", L"a;" + long_field + L";b", {L"a", long_field, L"b"}},
    };
    // Separator runs collapse, so empty text or separators alone give no field. Blanks stay part
    // of a field, and a 5000-unit field comes back whole because splitting imposes no length
    // limit.
    for (const split_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.fields, split_all(c.text));
    }
}

TEST(FieldSplit, TheTextIsReadOnlyUpToItsEnd) {
    // What lies behind the terminator is never reached.
    const wchar_t text[] = L"a;b\0;c";
    EXPECT_EQ((std::vector<std::wstring>{L"a", L"b"}), split_all(text));
}

TEST(FieldSplit, CopyCutsAFieldAtItsRoomAndAlwaysTerminates) {
    // kept is min(length, kRoom - 1), since one unit is left for the terminator; a field of
    // exactly kRoom units therefore loses its last unit.
    constexpr size_t kRoom = contracts::kFieldUnits;
    struct copy_case {
        size_t length;
        size_t kept;
    } const cases[] = {
        {0, 0},
        {1, 1},
        {kRoom - 2, kRoom - 2},
        {kRoom - 1, kRoom - 1},
        {kRoom, kRoom - 1},
        {kRoom + 1, kRoom - 1},
        {5000, kRoom - 1},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.length);
        std::wstring source(c.length, L'f');
        // The last unit differs from the rest, so a cut that dropped the start instead of the end
        // would show.
        if (c.length != 0) source.back() = L'z';
        // A guard unit right behind the field's room.
        struct guarded {
            wchar_t field[kRoom];
            wchar_t guard;
        } target;
        // There is no padding between field and guard, so a write one unit past the room lands on
        // the guard.
        static_assert(offsetof(guarded, guard) == sizeof target.field, "guard follows the room");
        std::wmemset(target.field, L'#', kRoom);
        target.guard = L'#';
        copy_field(target.field, source.c_str(), source.size());
        EXPECT_EQ(source.substr(0, c.kept), std::wstring(target.field));
        EXPECT_EQ(L'#', target.guard);
    }
}

TEST(FieldSplit, AFieldCutFromAMessageKeepsItsStart) {
    // A 2005-unit user field, far beyond kFieldUnits.
    const std::wstring user = L"alice" + std::wstring(2000, L'e');
    const std::wstring message = L"Office;C:\\jobs\\1.ini;" + user + L";extra";
    const wchar_t* at = message.c_str();
    const wchar_t* start = nullptr;
    size_t length = 0;
    // Fixed-size field buffers filled in order from the message.
    wchar_t fields[3][contracts::kFieldUnits];
    for (auto& field : fields) {
        ASSERT_TRUE(next_field(at, start, length));
        copy_field(field, start, length);
    }
    EXPECT_STREQ(L"Office", fields[0]);
    EXPECT_STREQ(L"C:\\jobs\\1.ini", fields[1]);
    // Cut to kFieldUnits - 1 units, yet next_field has moved at past the whole field.
    EXPECT_EQ(user.substr(0, contracts::kFieldUnits - 1), std::wstring(fields[2]));
    // The rest of the message is still there for the next field.
    ASSERT_TRUE(next_field(at, start, length));
    EXPECT_EQ(L"extra", std::wstring(start, length));
}

}  // namespace
