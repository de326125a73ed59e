#include "sim/kqctl/conf_text.h"

#include <gtest/gtest.h>

namespace kqsim::state {
namespace {

struct ParseCase {
    const char *text;
    int line;  // expected result: 0 or the line of the first malformed assignment
    ConfValues values;
};

TEST(ConfTextTest, ParsesAssignmentsLikeAShell) {
    const ParseCase cases[] = {
        {"VE_ROOT=\"/kq/root/$VEID\"\nVE_PRIVATE=/kq/private/${VEID}\n", 0,
         {{"VE_ROOT", "/kq/root/101"}, {"VE_PRIVATE", "/kq/private/101"}}},
        // single quotes are literal; $VEIDX is another name and stays
        {"A='$VEID'\nB=\"$VEIDX\"\n", 0, {{"A", "$VEID"}, {"B", "$VEIDX"}}},
        // comments, blank lines, blanks around, a trailing comment
        {"# head\n\n   A=\"x y\"   # note\n\t\n", 0, {{"A", "x y"}}},
        // escapes inside double quotes and outside; adjacent pieces join
        {"A=\"q\\\"\\$VEID\\\\\"'s'\\ t\n", 0, {{"A", "q\"$VEID\\s t"}}},
        // a double-quoted value may span lines; an escaped line feed vanishes
        {"KQCACHE=\"one\ntwo\\\nthree\"\nX=1\n", 0, {{"KQCACHE", "one\ntwothree"}, {"X", "1"}}},
        // empty values, later assignment wins, no final line feed
        {"A=\nB=\"\"\nA=2", 0, {{"A", "2"}, {"B", ""}}},
        {"A=1\nB = 2\n", 2, {}},
        {"A=1\n\nB=\"open\nC=3\n", 3, {}},
        {"A='open\n", 1, {}},
        {"A=1 junk\n", 1, {}},
        {"9A=1\n", 1, {}},
        {"export A=1\n", 1, {}},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        ConfValues values;
        std::string error;
        EXPECT_EQ(c.line, parse_conf_text(c.text, "101", false, &values, &error));
        if (c.line == 0) {
            EXPECT_EQ(c.values, values);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(ConfTextTest, LenientParseSkipsMalformedLines) {
    ConfValues values;
    std::string error;
    EXPECT_EQ(0, parse_conf_text("A=1 junk\nB = 2\nTEMPLATE=\"/t\"\n", "", true, &values, &error));
    EXPECT_EQ((ConfValues{{"TEMPLATE", "/t"}}), values);
}

}  // namespace
}  // namespace kqsim::state
