/*
 * Tests tool_message's level filter under combinations of quiet and verbose, and its newline
 * handling, by capturing standard output and standard error for each case. The fixture restores
 * the initial settings after every test.
 */
#include "support/message.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace {

using kqtest::CaptureFd;

class MessageTest : public ::testing::Test {
 protected:
    // Restoring the initial values stops the settings that one test changes from leaking into the
    // next, which StartsWithProgressShown relies on.
    void TearDown() override {
        quiet = 0;
        verbose = 1;
    }
};

TEST_F(MessageTest, StartsWithProgressShown) {
    EXPECT_EQ(quiet, 0);
    EXPECT_EQ(verbose, 1);
}

TEST_F(MessageTest, LevelsShownUnderQuietAndVerbose) {
    // With quiet set the threshold is 0 whatever verbose is; otherwise it is verbose + 1, so
    // verbose 1 shows levels up to 2 and verbose 2 or more shows all four.
    struct Case {
        int quiet, verbose;
        std::string shown;
    } cases[] = {
        {1, 0, "L0\n"},                 // -q (kqcache, kqpkglink)
        {1, 1, "L0\n"},                 // -q (kquncache keeps the counter)
        {1, 3, "L0\n"},                 // -q with -v -v
        {0, 0, "L0\nL1\n"},
        {0, 1, "L0\nL1\nL2\n"},         // no option
        {0, 2, "L0\nL1\nL2\nL3\n"},     // -v
        {0, 3, "L0\nL1\nL2\nL3\n"},     // -v -v adds nothing below level 4
        {0, 4, "L0\nL1\nL2\nL3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("quiet " + std::to_string(c.quiet) + " verbose " + std::to_string(c.verbose));
        quiet = c.quiet;
        verbose = c.verbose;
        CaptureFd out(1);
        CaptureFd err(2);
        for (int level = 0; level <= 3; level++) tool_message(level, "L%d", level);
        EXPECT_EQ(err.text(), c.shown);
        EXPECT_EQ(out.text(), "");
    }
}

// A 10000-character message must still be printed whole.
const std::string kLongText(10000, 'z');

TEST_F(MessageTest, OneNewlineIsAlwaysAppended) {
    struct Case {
        const char *name;
        void (*emit)();
        std::string shown;
    } cases[] = {
        {"plain", [] { tool_message(0, "Processing vc %s(%d Container)", "abc", 101); },
         "Processing vc abc(101 Container)\n"},
        {"ends in newline", [] { tool_message(0, "Failed to lock Container %d\n", 101); },
         "Failed to lock Container 101\n\n"},
        {"several lines",
         [] { tool_message(0, "Another copy of kqcache seems to be running...\nPlease try later!"); },
         "Another copy of kqcache seems to be running...\nPlease try later!\n"},
        {"empty", [] { tool_message(0, "%s", ""); }, "\n"},
        {"long", [] { tool_message(0, "%s", kLongText.c_str()); }, kLongText + "\n"},
        {"percent", [] { tool_message(0, "100%% done"); }, "100% done\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CaptureFd out(1);
        CaptureFd err(2);
        c.emit();
        EXPECT_EQ(err.text(), c.shown);
        EXPECT_EQ(out.text(), "");
    }
}

}  // namespace
