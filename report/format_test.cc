// The report's rows, its table and its JSON.
#include "report/format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Quote and backslash escapes, control bytes, valid 2-, 3- and 4-byte UTF-8 copied unchanged, and
// invalid bytes each replaced.
TEST(FormatTest, JsonStrings) {
    const std::pair<std::string, std::string> cases[] = {
        {"web", "\"web\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("t\tn\n\x01\x1f", 6), "\"t\\u0009n\\u000a\\u0001\\u001f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"bad\xff", "\"bad\\ufffd\""},
        {"cut\xe2\x82", "\"cut\\ufffd\\ufffd\""},
        {"overlong\xc0\xaf", "\"overlong\\ufffd\\ufffd\""},
        {"surrogate\xed\xa0\x80", "\"surrogate\\ufffd\\ufffd\\ufffd\""},
        {"", "\"\""},
    };
    // The input is streamed after the failure so that the failing case can be identified.
    for (const auto &[text, json] : cases) EXPECT_EQ(json_string(text), json) << text;
}

// Containers named by their configuration or only by cache.db, in the
// order of their IDs; the table's columns and the host's lines.
TEST(FormatTest, RowsTableAndJson) {
    std::vector<ContainerUsage> usage(3);
    // u-moved is recorded as 205 but configured as 105 with no NAME, so it sorts before 300 and
    // shows "-".
    usage[0] = {1, 205, "u-moved", 3, 7002, 4500};
    usage[1] = {2, 102, "u-web", 12, 123456789, 61728394};
    usage[2] = {3, 300, "u-gone", 0, 0, 0};
    std::map<std::string, ConfiguredContainer> configured = {
        {"u-moved", {105, ""}}, {"u-web", {102, "web\x1b[2J"}}, {"u-other", {400, "x"}}};
    UsageTotals totals{3, 10, 15, 123460000, 61730000};
    std::vector<ReportRow> rows = report_rows(usage, configured);
    ASSERT_EQ(rows.size(), 3u);
    // Rows are ordered by their final IDs: 102 and 105 from the configuration, then 300 as
    // recorded.
    EXPECT_EQ(rows[0].id, 102);
    EXPECT_EQ(rows[1].id, 105);
    EXPECT_EQ(rows[1].recorded_id, 205);
    EXPECT_EQ(rows[2].id, 300);
    EXPECT_FALSE(rows[2].configured);

    // The widest cells set the widths: "(unconfigured)" for NAME and "123456789" for SHARED. The
    // control byte in the name shows as "?".
    EXPECT_EQ(format_table(rows, totals),
              " ID  NAME            UUID     FILES     SHARED     SAVED\n"
              "102  web?[2J         u-web       12  123456789  61728394\n"
              "105  -               u-moved      3       7002      4500\n"
              "300  (unconfigured)  u-gone       0          0         0\n"
              "\n"
              "containers:    3\n"
              "cached files:  10\n"
              "uses:          15\n"
              "bytes shared:  123460000\n"
              "bytes saved:   61730000\n");
    EXPECT_EQ(
        format_json("/kq/template/vc/cache.db", rows, totals),
        "{\"database\": \"/kq/template/vc/cache.db\", \"containers\": [\n"
        "  {\"id\": 102, \"configured\": true, \"name\": \"web\\u001b[2J\", \"uuid\": \"u-web\", "
        "\"recorded_id\": 102, \"files\": 12, \"bytes_shared\": 123456789, \"bytes_saved\": "
        "61728394},\n"
        "  {\"id\": 105, \"configured\": true, \"name\": null, \"uuid\": \"u-moved\", "
        "\"recorded_id\": 205, \"files\": 3, \"bytes_shared\": 7002, \"bytes_saved\": 4500},\n"
        "  {\"id\": 300, \"configured\": false, \"name\": null, \"uuid\": \"u-gone\", "
        "\"recorded_id\": 300, \"files\": 0, \"bytes_shared\": 0, \"bytes_saved\": 0}\n"
        "], \"host\": {\"containers\": 3, \"files\": 10, \"uses\": 15, \"bytes_shared\": "
        "123460000, "
        "\"bytes_saved\": 61730000}}\n");
    // With no rows and zero totals, the array is "[]" and every figure is 0.
    EXPECT_EQ(
        format_json("db", {}, UsageTotals()),
        "{\"database\": \"db\", \"containers\": [], \"host\": {\"containers\": 0, \"files\": 0, "
        "\"uses\": 0, \"bytes_shared\": 0, \"bytes_saved\": 0}}\n");
}

}  // namespace
