/*
 * Runs parse_container_id over a table of operands it must accept (leading zero, plus sign,
 * leading space) or reject (empty, zero, negative, overflow, trailing text, hex, prefix).
 */
#include "support/container_id.h"

#include <gtest/gtest.h>

namespace {

TEST(ContainerId, AcceptsWholeNumbersFromOneToIntMax) {
    struct Case {
        const char *text;
        int rc;
        int ctid;  // when accepted
    } cases[] = {
        {"1", 0, 1},
        {"101", 0, 101},
        {"2147483647", 0, 2147483647},
        {"010", 0, 10},
        {"+5", 0, 5},
        {" 7", 0, 7},
        {"", -1, 0},
        {"0", -1, 0},
        {"-1", -1, 0},
        {"2147483648", -1, 0},
        {"99999999999999999999", -1, 0},
        {"7 ", -1, 0},
        {"12x", -1, 0},
        {"0x10", -1, 0},
        {"ct101", -1, 0},
    };
    for (const Case &c : cases) {
        // The sentinel -7 proves that a rejected operand leaves *ctid untouched.
        int ctid = -7;
        EXPECT_EQ(parse_container_id(c.text, &ctid), c.rc) << "\"" << c.text << "\"";
        EXPECT_EQ(ctid, c.rc == 0 ? c.ctid : -7) << "\"" << c.text << "\"";
    }
}

}  // namespace
