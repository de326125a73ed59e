/*
 * Checks the quota helpers without running any command: block rounding, the hard and soft limit
 * test with its messages, parsing quota output from an in-memory stream, and the command texts
 * built under each quiet and verbose setting, including the quoting of awkward paths and the
 * length limit.
 */
#include "uncache/quota.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/message.h"
#include "testing/test_util.h"

namespace {

TEST(Quota, BlocksNeededRoundsTheTotalOnce) {
    EXPECT_EQ(blocks_needed(0), 0u);
    EXPECT_EQ(blocks_needed(1), 1u);
    EXPECT_EQ(blocks_needed(1024), 1u);
    EXPECT_EQ(blocks_needed(1025), 2u);
    // 5 TiB is exactly 5 << 30 KiB blocks, so nothing is rounded and nothing overflows on the way.
    EXPECT_EQ(blocks_needed(int64_t{5} << 40), uint64_t{5} << 30);
}

TEST(Quota, Test) {
    const std::string hard = "ERROR: Uncaching Container 7 will exceed quota hardlimit!\n";
    const std::string soft = "WARNING: Uncaching Container 7 will exceed quota softlimit!\n";
    // In "equal to the hard limit", 99 used blocks plus 1024 bytes (one block) make 100, which is
    // not above 100. 1025 bytes need two blocks and pass the limit.
    struct Case {
        const char *label;
        uint32_t used, soft_limit, hard_limit;
        int64_t bytes;
        int noquota, rc;
        std::string err;
    } cases[] = {
        {"fits", 10, 100, 100, 1024, 0, 0, ""},
        {"equal to the hard limit", 99, 200, 100, 1024, 0, 0, ""},
        {"one block more", 99, 200, 100, 1025, 0, 53, hard},
        {"one block more, noquota", 99, 200, 100, 1025, 1, 0, hard},
        {"hard limit 0", 0, 0, 0, 1, 0, 53, hard},
        {"over the soft limit", 50, 50, 100, 1, 0, 0, soft},
        {"soft limit reached exactly", 49, 50, 100, 1, 0, 0, ""},
        {"no 32-bit wrap", 4294967295u, 4294967295u, 4294967295u, 1, 0, 53, hard},
    };
    // Only the block fields are set; test_quota reads nothing else.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        QuotaFigures figures;
        figures.block_used = c.used;
        figures.block_soft = c.soft_limit;
        figures.block_hard = c.hard_limit;
        kqtest::CaptureFd capture(2);
        EXPECT_EQ(test_quota(7, figures, c.bytes, c.noquota), c.rc);
        EXPECT_EQ(capture.text(), c.err);
    }
}

TEST(Quota, ParseOutput) {
    struct Case {
        const char *text;
        int rc;
        const char *err;
        uint32_t used, hard, inode_hard;
    } cases[] = {
        {"10 20 30\n1 2 3\n", 0, "", 10, 30, 3},
        {"  4294967295  5 6\n7 8 9", 0, "", 4294967295u, 6, 9},
        {"10 20\n1 2 3\n", 50, "Error while reading block quota for Container 7\n", 10, 0, 0},
        {"", 50, "Error while reading block quota for Container 7\n", 0, 0, 0},
        {"10 20 30\n", 51, "Error while reading inode quota for Container 7\n", 10, 30, 0},
        {"10 20 30\nx 2 3\n", 51, "Error while reading inode quota for Container 7\n", 10, 30, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        // The length counts the string's terminating null as well. The second case has no final
        // newline, and its inode line is still read.
        FILE *in = fmemopen(text.data(), text.size() + 1, "r");
        ASSERT_NE(in, nullptr);
        QuotaFigures figures;
        kqtest::CaptureFd capture(2);
        EXPECT_EQ(parse_quota_output(in, 7, &figures), c.rc);
        EXPECT_EQ(capture.text(), c.err);
        fclose(in);
        // When a line fails, the figures read before it stay, as the expected used and hard values
        // show.
        EXPECT_EQ(figures.block_used, c.used);
        EXPECT_EQ(figures.block_hard, c.hard);
        EXPECT_EQ(figures.inode_hard, c.inode_hard);
    }
}

TEST(Quota, CommandTexts) {
    // The command texts depend on the global quiet and verbose, so each group sets them first, and
    // the test restores 0 and 1 at the end.
    quiet = 0;
    verbose = 1;
    // The two spaces come from the separators around the empty option.
    EXPECT_EQ(quota_switch_command("on", 101), "/usr/sbin/kqquota  on 101");
    std::string command;
    ASSERT_EQ(optimize_command("/kq/template", "/kq/private/101", &command), 0);
    EXPECT_EQ(command, "/usr/sbin/kqfsutil --oA=do -t /kq/template /kq/private/101");
    verbose = 3;
    EXPECT_EQ(quota_switch_command("off", 5), "/usr/sbin/kqquota -v off 5");
    ASSERT_EQ(optimize_command("/t", "/p", &command), 0);
    EXPECT_EQ(command, "/usr/sbin/kqfsutil -v --oA=do -t /t /p");
    quiet = 1;
    EXPECT_EQ(quota_switch_command("on", 5), "/usr/sbin/kqquota -q on 5");
    ASSERT_EQ(optimize_command("/t", "/p", &command), 0);
    EXPECT_EQ(command, "/usr/sbin/kqfsutil -q --oA=do -t /t /p");
    quiet = 0;
    verbose = 1;

    // Shell metacharacters in a configured path stay one argument.
    ASSERT_EQ(optimize_command("/t", "/p;rm -rf /x'y", &command), 0);
    EXPECT_EQ(command, "/usr/sbin/kqfsutil --oA=do -t /t '/p;rm -rf /x'\\''y'");
    // The empty string must still be passed as one argument.
    EXPECT_EQ(shell_word(""), "''");

    // A command that would not fit in 4096 bytes is refused.
    EXPECT_EQ(optimize_command(std::string(2100, 't'), std::string(2000, 'p'), &command), -1);
}

}  // namespace
