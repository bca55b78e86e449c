// SPDX-License-Identifier: BSD-2-Clause
// The tag tables: row counts, flag words, row positions and the attribute
// rows, checked where a slip in the tables would show.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>

#include "platform/mgmtxml.h"
#include "tags.h"

namespace {

// Compares the three tag tables with expectations written out by hand. rows_before_null() and
// flag_histogram() check a table as a whole, expect_rows() checks chosen rows by index, and
// expect_unique_names() groups the rows by name to find repeats. A table starts with a row named
// "NONE" and ends with a row whose name is null and whose flags are 0. The helpers index the
// tables directly, so the counts and row numbers handed to them must stay within the table.
struct Row {
    int row;
    const char *name;
    uint32_t flags;
};

// The result is also the index of the terminator. A null name in the middle of a table would end
// the walk early and give too small a count.
int rows_before_null(const tag_entry *table)
{
    int n = 0;
    while (table[n].name != nullptr)
        n++;
    return n;
}

// The caller counts the terminator in, so it passes the tag count plus one; anything larger would
// read past the table.
std::map<uint32_t, int> flag_histogram(const tag_entry *table, int rows_with_terminator)
{
    std::map<uint32_t, int> h;
    for (int i = 0; i < rows_with_terminator; i++)
        h[table[i].flags]++;
    return h;
}

void expect_rows(const tag_entry *table, std::initializer_list<Row> rows)
{
    for (const Row &r : rows) {
        SCOPED_TRACE(r.row);
        // Stops at a row that has become the terminator. ASSERT leaves just this function, so the
        // calling test goes on with its next statement.
        ASSERT_NE(table[r.row].name, nullptr);
        EXPECT_STREQ(table[r.row].name, r.name);
        EXPECT_EQ(table[r.row].flags, r.flags);
    }
}

}  // namespace

TEST(TagTables, WalkStopsAtTheTerminator)
{
    // 745 rows are rows 0 to 744, which is why the boundary test below ends at row 744.
    EXPECT_EQ(rows_before_null(odl_ui_tags), 745);
    EXPECT_EQ(rows_before_null(x509_ui_tags), 66);
    EXPECT_EQ(rows_before_null(account_ui_tags), 6);
    EXPECT_EQ(odl_ui_tags[ODL_TAG_COUNT].flags, 0u);
    EXPECT_EQ(x509_ui_tags[X509_TAG_COUNT].flags, 0u);
    EXPECT_EQ(account_ui_tags[ACCOUNT_TAG_COUNT].flags, 0u);
}

TEST(TagTables, FlagWordCounts)
{
    // The two words of 0x0 are the "NONE" row and the terminator. The counts add up to 746, the
    // 745 rows and the terminator, so a new row changes one count here and the row count above.
    // The single 0x50002 is "task-id", row 651.
    const std::map<uint32_t, int> odl = {
        {0x0, 2},      {0x1, 201},     {0x10002, 66}, {0x20002, 78}, {0x30002, 294},
        {0x50002, 1},  {0x30004, 94},  {0x10040, 2},  {0x30040, 8},
    };
    const std::map<uint32_t, int> x509 = {
        {0x0, 2}, {0x1, 24}, {0x10002, 1}, {0x30002, 39}, {0x30004, 1},
    };
    EXPECT_EQ(flag_histogram(odl_ui_tags, ODL_TAG_COUNT + 1), odl);
    EXPECT_EQ(flag_histogram(x509_ui_tags, X509_TAG_COUNT + 1), x509);
}

// The first and last row of every block of names, with its flag word: a
// name dropped or added inside a block shifts its last row.
TEST(TagTables, OdlRowsAtBlockBoundaries)
{
    // If a name between rows 1 and 24 were dropped, "available-space" would move to row 23 and row
    // 24 would hold "background-task", so the check of row 24 fails. Later blocks shift too, and
    // the first failing row points to the block that changed. The table is not sorted throughout:
    // "qvi-item" in row 286 follows "ip-address-list" and "kernel-direct-mm-size-information"
    // comes after "tevos-version", so a binary search by name would not work.
    expect_rows(odl_ui_tags, {
        {0, "NONE", 0x0},
        {1, "abort", 0x30004},
        {24, "available-space", 0x10002},
        {25, "background-task", 0x1},
        {45, "bytes-per-page", 0x20002},
        {46, "cache-deletions", 0x10002},
        {110, "current-time", 0x1},
        {111, "daemon", 0x30002},
        {162, "drive-status", 0x30002},
        {163, "echo", 0x30004},
        {199, "extensive", 0x30004},
        {200, "fabric", 0x30004},
        {248, "full-screen", 0x30004},
        {249, "generation-time", 0x30002},
        {250, "get-input", 0x1},
        {251, "haiku", 0x1},
        {263, "hostname", 0x30002},
        {264, "id", 0x30002},
        {285, "ip-address-list", 0x1},
        {286, "qvi-item", 0x1},
        {291, "marlock-root-tag", 0x1},
        {294, "tevos-version", 0x30002},
        {295, "kernel-direct-mm-size-information", 0x1},
        {298, "kmd-name", 0x30002},
        {299, "last-change", 0x30002},
        {326, "logout-user-message", 0x30002},
        {327, "major", 0x10002},
        {361, "multiple", 0x30004},
        {362, "name", 0x30002},
        {381, "noop-element", 0x30002},
        {382, "ok", 0x30004},
        {389, "output-file-name", 0x30002},
        {390, "package", 0x1},
        {477, "pull-configuration-success", 0x30004},
        {478, "raid-chip-id", 0x10002},
        {536, "run-command", 0x1},
        {537, "screen-length", 0x10002},
        {650, "system-virtual-memory-information", 0x1},
        {651, "task-id", 0x50002},
        {676, "type-message", 0x1},
        {677, "uid", 0x10002},
        {696, "username", 0x30002},
        {697, "value", 0x30002},
        {731, "vnode-pageouts", 0x20002},
        {732, "waiting-for-user-input", 0x30004},
        {737, "working-directory", 0x30002},
        {738, "xnm:error", 0x1},
        {739, "xnm:warning", 0x1},
        {740, "zero-fill-pages-prezeroed", 0x20002},
        {744, "zone-size", 0x20002},
    });
}

// The rows that the XML output library's error report is built from.
TEST(TagTables, ErrorReportRows)
{
    // Goes through the constants instead of row numbers, so it fails when a constant and its row
    // drift apart.
    EXPECT_STREQ(odl_ui_tags[ODL_TAG_XNM_ERROR].name, "xnm:error");
    EXPECT_STREQ(odl_ui_tags[ODL_TAG_SOURCE_DAEMON].name, "source-daemon");
    EXPECT_STREQ(odl_ui_tags[ODL_TAG_MESSAGE].name, "message");
}

TEST(TagTables, AttributesFollowTheirElement)
{
    // The groups hold ten attribute rows, as many as the histogram counts for 0x30040 (8) and
    // 0x10040 (2). A new attribute therefore needs an entry here as well as a new count there.
    const struct {
        Row element;
        std::vector<Row> attributes;
    } groups[] = {
        {{135, "directory", 0x1}, {{136, "name", 0x30040}}},
        {{137, "directory-list", 0x1}, {{138, "root-path", 0x30040}}},
        {{146, "div", 0x30002},
         {{147, "id", 0x30040}, {148, "class", 0x30040}, {149, "xpath", 0x30040},
          {150, "help", 0x30040}}},
        {{207, "file-content", 0x30002},
         {{208, "filename", 0x30040}, {209, "filesize", 0x10040}, {210, "encoding", 0x30040}}},
        {{686, "used-space", 0x30002}, {{687, "used-blocks", 0x10040}}},
    };
    for (const auto &g : groups) {
        SCOPED_TRACE(g.element.name);
        expect_rows(odl_ui_tags, {g.element});
        // The row expected next. For "div" in row 146 it runs from 147 to 150 over the four
        // attributes and stops at 151, which must not be an attribute. This catches a gap in the
        // list above as well as an attribute the list leaves out.
        int next = g.element.row + 1;
        for (const Row &a : g.attributes) {
            EXPECT_EQ(a.row, next++);
            expect_rows(odl_ui_tags, {a});
        }
        // The group ends where the attributes end.
        EXPECT_EQ(odl_ui_tags[next].flags & TAG_ATTRIBUTE, 0u);
    }
}

// Every name is a plain XML name and stands once, except the six of
// odl_ui_tags that stand as an element in one row and an attribute in
// another.
using RowPairs = std::map<std::string, std::vector<int>>;

// Row numbers are collected in rising order, so the lists in twice must be rising too. A name
// found there must stand in exactly those rows, and other names in one.
void expect_unique_names(const tag_entry *table, int rows, const RowPairs &twice)
{
    // Allows one prefix before a colon, as in "xnm:error". regex_match() has to match the whole
    // name, so an upper-case letter, a space or an underscore anywhere fails.
    const std::regex plain("[a-z][a-z0-9-]*(:[a-z][a-z0-9-]*)?");
    RowPairs where;
    // Starts at 1 because "NONE" is upper case and would not match. rows must leave out the
    // terminator, whose null name cannot become a std::string.
    for (int i = 1; i < rows; i++) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(std::regex_match(table[i].name, plain)) << table[i].name;
        where[table[i].name].push_back(i);
    }
    for (const auto &[name, at] : where) {
        SCOPED_TRACE(name);
        auto it = twice.find(name);
        if (it == twice.end())
            EXPECT_EQ(at.size(), 1u);
        else
            EXPECT_EQ(at, it->second);
    }
}

TEST(TagTables, NamesAreUniqueButForTheListedPairs)
{
    // In each pair one row is an attribute, but not always the earlier one: "name" is the
    // attribute in row 136 and the element in row 362, while "encoding" is the element in row 166
    // and the attribute in row 210. A name alone does not identify a row.
    expect_unique_names(odl_ui_tags, ODL_TAG_COUNT,
                        {{"name", {136, 362}},
                         {"id", {147, 264}},
                         {"help", {150, 254}},
                         {"encoding", {166, 210}},
                         {"filename", {208, 231}},
                         {"used-blocks", {684, 687}}});
    expect_unique_names(x509_ui_tags, X509_TAG_COUNT, {});
    expect_unique_names(account_ui_tags, ACCOUNT_TAG_COUNT, {});
}

// The account's elements: containers, texts and the one empty element.
TEST(TagTables, AccountRows)
{
    // Row 0 and the five constants cover all six rows of the table. As the constants supply the
    // positions, rows may move as long as the constants move with them.
    expect_rows(account_ui_tags, {
        {0, "NONE", 0x0},
        {ACCOUNT_TAG_FILENAME, "filename", 0x30002},
        {ACCOUNT_TAG_MESSAGE, "message", 0x30002},
        {ACCOUNT_TAG_VERIFY_ERROR, "verify-error", 0x30002},
        {ACCOUNT_TAG_X509_CERTIFICATE_LIMIT_REACHED, "x509-certificate-limit-reached", 0x30004},
        {ACCOUNT_TAG_X509_CERTIFICATE_PASSED_OVER, "x509-certificate-passed-over", 0x1},
    });
}

TEST(TagTables, X509Rows)
{
    // These positions are plain numbers, so inserting a name shifts the rows after it and fails
    // here. Rows 47 and 62 are the single 0x10002 and 0x30004 of the histogram, and row 65 is the
    // last of the 66. "marlock-root-tag" stands before "key-contents", so this table is not sorted
    // either.
    expect_rows(x509_ui_tags, {
        {0, "NONE", 0x0},
        {1, "alternate-subject", 0x30002},
        {2, "alternate-subject-list", 0x1},
        {20, "distinguished-name", 0x1},
        {33, "issuer", 0x1},
        {34, "marlock-root-tag", 0x1},
        {35, "key-contents", 0x30002},
        {47, "public-key-length", 0x10002},
        {56, "subject", 0x1},
        {61, "x509-certificate-add-results", 0x1},
        {62, "x509-certificate-add-success", 0x30004},
        {63, "x509-certificate-info", 0x1},
        {64, "x509-certificate-info-list", 0x1},
        {65, "x509-crl-information", 0x1},
    });
}
