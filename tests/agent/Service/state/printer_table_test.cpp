/*
 * Tests read_srvregcfg, which fills printer_table from a "count" value and numbered printer values
 * in the printer configuration key, and find_printer_settings_key, which looks a printer name up
 * in that table. Each test writes values through printer_config, runs read_srvregcfg, then checks
 * the table, lookups and the log entries it wrote. The cases cover how a value splits into printer
 * and settings key, which listing wins, how missing numbers and a missing count are logged, and
 * how far a count beyond the last value is followed.
 */
#include "agent/Service/state/printer_table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/contracts.h"
#include "fakes/printer_config.h"
#include "support/support.h"

using namespace test_support;

namespace {

// Written once for each number up to count whose value cannot be read, and once when count itself
// is missing.
const char kReadFailed[] = "read_srvregcfg(): failed to get settings via registry keys.";
// Written once for each value that yields no printer and settings key; that entry carries errcode
// 87.
const char kInvalidValue[] = "read_srvregcfg(): invalid registry key value.";

class PrinterTable : public ::testing::Test {
protected:
    void SetUp() override { clear_log(); }

    // count, then printer1.. from the list (null: that number is left out).
    void configure(DWORD count, const std::vector<const wchar_t*>& printers) {
        ASSERT_TRUE(config_.set_count(count));
        // Index i sets the value for number i + 1; values of other numbers written earlier stay,
        // so a later call adds to or overwrites them.
        for (size_t i = 0; i < printers.size(); ++i) {
            if (printers[i]) {
                ASSERT_TRUE(config_.set_printer(static_cast<DWORD>(i + 1), printers[i]));
            }
        }
    }
    static std::wstring value_name(size_t number) {
        return printer_config::value_name(static_cast<DWORD>(number));
    }

    printer_config config_;
};

const wchar_t* lookup(const wchar_t* printer) { return find_printer_settings_key(printer); }

}  // namespace

// Empty fields are skipped, the first two non-empty fields are printer and settings key, further
// fields are ignored, and spaces stay part of the names: ";;Office;;OfficeKey;old" gives Office
// and OfficeKey. Fewer than two non-empty fields add nothing and cost one invalid-value entry,
// while read_srvregcfg still succeeds.
TEST_F(PrinterTable, ValuesSplitLikeATokenizer) {
    const struct {
        const wchar_t* value;
        const wchar_t* printer;  // null: the value is refused
        const wchar_t* settings_key;
    } cases[] = {
        {L"Office;OfficeKey", L"Office", L"OfficeKey"},
        {L";;Office;;OfficeKey;old", L"Office", L"OfficeKey"},
        {L"Office;A;B", L"Office", L"A"},
        {L" Office ; Key ", L" Office ", L" Key "},
        {L"Office", nullptr, nullptr},
        {L"Office;", nullptr, nullptr},
        {L";Office;;;", nullptr, nullptr},
        {L"", nullptr, nullptr},
        {L";;;", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_narrow(c.value));
        // The log is cleared per case so the counts cover that case only; configure overwrites
        // printer1 while count stays 1.
        clear_log();
        configure(1, {c.value});
        ASSERT_TRUE(read_srvregcfg());
        const std::string log = read_log();
        if (c.printer) {
            ASSERT_EQ(printer_table.size(), 1u);
            EXPECT_STREQ(lookup(c.printer), c.settings_key);
            EXPECT_EQ(count_log_messages(log, kInvalidValue), 0u);
        } else {
            EXPECT_TRUE(printer_table.empty());
            EXPECT_EQ(count_log_messages(log, kInvalidValue), 1u);
            EXPECT_NE(log.find("errcode: 87\r\n"), std::string::npos);
        }
    }
}

// The name must match exactly: other case, a prefix, a trailing space and an empty name all miss,
// and a null name gives null.
TEST_F(PrinterTable, LookupIsExactAndCaseSensitive) {
    configure(2, {L"Office;OfficeKey", L"Lab;LabKey"});
    ASSERT_TRUE(read_srvregcfg());
    EXPECT_EQ(printer_table.size(), 2u);
    EXPECT_STREQ(lookup(L"Office"), L"OfficeKey");
    EXPECT_STREQ(lookup(L"Lab"), L"LabKey");
    for (const wchar_t* absent : {L"office", L"Offic", L"Office ", L""}) {
        EXPECT_EQ(lookup(absent), nullptr) << to_narrow(absent);
    }
    EXPECT_EQ(lookup(nullptr), nullptr);
    EXPECT_NE(read_log().find(
                  "module read_srvregcfg() exec reg_read_records(counter) in ..\\src\\Service at "),
              std::string::npos);
}

// The second listing of the same printer is dropped without any ERROR entry; the settings key from
// printer1 stays.
TEST_F(PrinterTable, FirstListingOfAPrinterWins) {
    configure(2, {L"Office;A", L"Office;B"});
    ASSERT_TRUE(read_srvregcfg());
    EXPECT_EQ(printer_table.size(), 1u);
    EXPECT_STREQ(lookup(L"Office"), L"A");
    EXPECT_EQ(read_log().find("ERROR"), std::string::npos);
}

// printer2 is never written, so it costs one read-failed entry, the only ERROR in the log, and
// reading goes on to printer3.
TEST_F(PrinterTable, EveryNumberUpToCountIsTried) {
    configure(3, {L"Office;A", nullptr, L"Lab;B"});
    ASSERT_TRUE(read_srvregcfg());
    EXPECT_EQ(printer_table, (printer_table_map{{L"Office", L"A"}, {L"Lab", L"B"}}));
    const std::string log = read_log();
    EXPECT_EQ(count_log_messages(log, kReadFailed), 1u);  // printer2
    EXPECT_EQ(log.find("ERROR"), log.rfind("ERROR")) << log;
}

// With count 0 no number is read, so printer1 is ignored though it exists.
TEST_F(PrinterTable, CountZeroGivesAnEmptyTable) {
    configure(0, {L"Office;A"});
    ASSERT_TRUE(read_srvregcfg());
    EXPECT_TRUE(printer_table.empty());
    EXPECT_EQ(read_log().find("ERROR"), std::string::npos);
}

// A first successful read fills the table, so the empty table afterwards shows that a failed read
// also drops what an earlier read left.
TEST_F(PrinterTable, MissingCountFailsAndEmptiesTheTable) {
    configure(1, {L"Office;A"});
    ASSERT_TRUE(read_srvregcfg());
    ASSERT_TRUE(config_.remove(contracts::kPrinterCountValue));
    clear_log();

    EXPECT_FALSE(read_srvregcfg());
    EXPECT_TRUE(printer_table.empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(count_log_messages(read_log(), kReadFailed), 1u);
}

// Lab from the first read is gone after the second, so each read rebuilds the table rather than
// merging into it.
TEST_F(PrinterTable, ReloadReplacesTheWholeContent) {
    configure(2, {L"Office;A", L"Lab;B"});
    ASSERT_TRUE(read_srvregcfg());
    ASSERT_TRUE(config_.remove(value_name(2).c_str()));
    configure(1, {L"Office;C"});

    ASSERT_TRUE(read_srvregcfg());
    EXPECT_EQ(printer_table, (printer_table_map{{L"Office", L"C"}}));
}

// The one entry shared by all numbers more than 64 above the last printer value, e.g.
// beyond_last(135, 70).
std::string beyond_last(DWORD count, unsigned last) {
    return "read_srvregcfg(): \"count\" is " + std::to_string(count) +
           ", but no printer value above printer" + std::to_string(last) + " exists.";
}

// Every printer up to "count" that the key holds is served, beyond 64 too. A
// "count" above the last printer value costs one error entry for all the
// numbers that name no value, however many: 0xFFFFFFFF ends at once.
TEST_F(PrinterTable, CountIsBoundedByTheLastPrinterValue) {
    // Count 0 lets the values be written with nothing read yet; printer2 is left out so one number
    // below the last value is missing.
    configure(0, {});
    printer_table_map all;
    for (unsigned number = 1; number <= 70; ++number) {
        if (number == 2) continue;
        const std::wstring printer = L"P" + std::to_wstring(number);
        ASSERT_TRUE(config_.set_string(value_name(number).c_str(), printer + L";K"));
        all.emplace(printer, L"K");
    }
    // With count 65 the values 66 to 70 are never read.
    printer_table_map to_65 = all;
    for (unsigned number = 66; number <= 70; ++number) to_65.erase(L"P" + std::to_wstring(number));
    // Up to 64 numbers above the last value cost an entry each, as any
    // missing value does; the rest share one.
    const struct {
        DWORD count;
        const printer_table_map& table;
        size_t read_failed;
        bool beyond_last;
    } cases[] = {
        {70, all, 1, false},         {65, to_65, 1, false}, {71, all, 2, false},
        {134, all, 65, false},       {135, all, 65, true},  {0x80000000, all, 65, true},
        {0xFFFFFFFF, all, 65, true},
    };
    // Worked counts: 71 misses printer2 and printer71, two entries; 134 misses printer2 and the 64
    // numbers 71 to 134, 65 entries and no shared entry; from 135 up the 65 entries stay and every
    // number above 134 shares one entry, so even 0xFFFFFFFF reads no further than 134.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        clear_log();
        ASSERT_TRUE(config_.set_count(c.count));
        ASSERT_TRUE(read_srvregcfg());
        EXPECT_EQ(printer_table, c.table);
        const std::string log = read_log();
        EXPECT_EQ(count_log_messages(log, kReadFailed), c.read_failed);  // printer2 and above 70
        EXPECT_EQ(count_log_messages(log, beyond_last(c.count, 70)), c.beyond_last ? 1u : 0u)
            << log;
        // The missing value carries code 2; only the entry for the rest carries 87.
        EXPECT_EQ(log.find("errcode: 87\r\n") != std::string::npos, c.beyond_last);
    }
}

// The last printer value is found by its name, whatever the number of values
// and the case of the name; names that "printer%u" never makes name none.
TEST_F(PrinterTable, LastPrinterValueIsFoundByItsName) {
    // With count 0xFFFFFFFF the highest printer value decides: PRINTER40 counts though in upper
    // case, while a leading zero, a sign, a space, a number above 32 bits or trailing text make a
    // name no number, so the last value is printer40 and reading stops at 104.
    configure(0xFFFFFFFF, {L"First;A"});
    ASSERT_TRUE(config_.set_string(L"PRINTER40", L"Far;B"));
    for (const wchar_t* never : {L"printer050", L"printer+60", L"printer 70", L"printer4294967296",
                                 L"printer80x", L"printers90"}) {
        ASSERT_TRUE(config_.set_string(never, L"Never;C"));
    }
    ASSERT_TRUE(read_srvregcfg());
    EXPECT_EQ(printer_table, (printer_table_map{{L"First", L"A"}, {L"Far", L"B"}}));
    const std::string log = read_log();
    EXPECT_EQ(count_log_messages(log, kReadFailed), 38u + 64u);  // printer2 to 39, 41 to 104
    EXPECT_EQ(count_log_messages(log, beyond_last(0xFFFFFFFF, 40)), 1u) << log;

    // A count below it: only the numbers up to the count.
    clear_log();
    // Count 39 lies below printer40, so printer40 is not read and no shared entry is written.
    ASSERT_TRUE(config_.set_count(39));
    ASSERT_TRUE(read_srvregcfg());
    EXPECT_EQ(printer_table, (printer_table_map{{L"First", L"A"}}));
    EXPECT_EQ(count_log_messages(read_log(), kReadFailed), 38u) << read_log();
    EXPECT_EQ(count_log_messages(read_log(), beyond_last(39, 1)), 0u) << read_log();
}
