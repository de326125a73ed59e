/*
 * Tests the diagnostics by capturing descriptors 1 and 2 and reading back log files. SetUp and
 * TearDown restore level 0 with no log or program name, so no test inherits another's settings.
 * The cases cover error text and exit statuses, the level threshold of each reporter, the format
 * of log lines, the results of debug_log(), and the allocation helpers.
 */
#include "src/diag.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>

#include "testing/test_util.h"

// The exhaustion test asks for an impossible allocation; under the address
// sanitizer that must fail like the C library does instead of aborting.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using kqtest::CaptureFd;
using kqtest::ReadFile;
using kqtest::TempDir;

// Matches strftime's "%Y-%m-%dT%T%z": date, "T", hours:minutes:seconds, and a signed four-digit
// zone offset.
const char kStamp[] = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{4}";

int call_debug_log(int add_newline, const char *format, ...) __attribute__((format(printf, 2, 3)));
// debug_log() takes a va_list, so a variadic wrapper is needed to call it with arguments.
int call_debug_log(int add_newline, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int result = debug_log(format, ap, add_newline);
    va_end(ap);
    return result;
}

class DiagTest : public ::testing::Test {
   protected:
    void SetUp() override { debug_init(0, nullptr, nullptr); }
    void TearDown() override { debug_init(0, nullptr, nullptr); }

    TempDir dir_;
};

TEST_F(DiagTest, ErrorPrintsMessageAndErrorText) {
    CaptureFd err(2);
    error(0, ENOENT, "no file %s", "M");
    error(0, 0, "plain %d", 7);
    EXPECT_EQ(err.Finish(),
              std::string("Error: no file M: ") + strerror(ENOENT) + "\nError: plain 7\n");
}

TEST_F(DiagTest, FatalReportsEndTheProcess) {
    // EXPECT_EXIT runs the call in a child process and matches the pattern against its standard
    // error.
    EXPECT_EXIT(error(1, ENOENT, "gone %s", "M"), ::testing::ExitedWithCode(1),
                "Error: gone M: No such file or directory");
    const char *name = nullptr;
    EXPECT_EXIT(KQFS_ASSERT(name != nullptr), ::testing::ExitedWithCode(255),
                "ASSERTION FAILED: .*diag_test\\.cc\\([0-9]+\\), function '.*\\(\\)', "
                "condition: name != nullptr");
    // The size is printed whole, not as a negative int.
    EXPECT_EXIT(zalloc_or_die(SIZE_MAX), ::testing::ExitedWithCode(1),
                "Error: not enough memory for 18446744073709551615 bytes: Cannot allocate memory");
}

TEST_F(DiagTest, ReportsFollowTheDebugLevel) {
    struct Case {
        int level;
        const char *out;
        const char *err;
    };
    // At levels 0 and 1 nothing prints: warnings and errors need a level above 1, and debug_at(2)
    // needs at least 2. The debug text has no line feed.
    const Case cases[] = {
        {0, "", ""},
        {1, "", ""},
        {2, "Warning: w 1: Permission denied\n", "Error: e 2\ndebug 3"},
        {4, "Warning: w 1: Permission denied\n", "Error: e 2\ndebug 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        debug_init(c.level, nullptr, nullptr);
        CaptureFd out(1);
        CaptureFd err(2);
        warn_report(EACCES, "w %d", 1);
        error_report(0, "e %d", 2);
        debug_at(2, "debug %d", 3);
        EXPECT_EQ(err.Finish(), c.err);
        EXPECT_EQ(out.Finish(), c.out);
    }
}

TEST_F(DiagTest, LogLinesCarryStampProgramNameAndMessage) {
    std::string log = dir_ / "log";
    std::string name = "kqcache";
    debug_init(2, log.c_str(), name.c_str());
    // Changing the caller's string after debug_init() shows the library kept its own copy.
    name = "changed";  // debug_init copied it
    {
        CaptureFd out(1);
        CaptureFd err(2);
        error(0, ENOENT, "first %d", 1);
        warn_report(EACCES, "second");
        // The two debug prints join into one terminal line, yet each is a separate log line with
        // its own stamp. So the log shows "third " followed straight by the next stamp.
        debug_print(4, "third ");
        debug_print(4, "fourth\n");
        EXPECT_EQ(err.Finish(), std::string("Error: first 1: ") + strerror(ENOENT) + "\nthird fourth\n");
    }
    std::string stamp = kStamp;
    // Neither the error line nor the warning line in the log carries its strerror text.
    std::regex expected("^" + stamp + " kqcache : first 1\n" + stamp + " kqcache : second\n" + stamp +
                        " kqcache : third " + stamp + " kqcache : fourth\n$");
    EXPECT_TRUE(std::regex_match(ReadFile(log), expected)) << ReadFile(log);

    // Without a program name the stamp is followed by " : ".
    std::string log2 = dir_ / "log2";
    debug_init(0, log2.c_str(), nullptr);
    EXPECT_EQ(call_debug_log(1, "plain %s", "line"), 0);
    EXPECT_TRUE(std::regex_match(ReadFile(log2), std::regex("^" + stamp + " : plain line\n$")))
        << ReadFile(log2);
}

TEST_F(DiagTest, DebugLogResults) {
    // With no log set, the result is 0.
    EXPECT_EQ(call_debug_log(1, "no log"), 0);
    std::string missing = dir_ / "no/such/dir/log";
    debug_init(0, missing.c_str(), nullptr);
    // The directory does not exist, so opening fails: -1.
    EXPECT_EQ(call_debug_log(1, "x"), -1);
    debug_init(0, "/dev/full", nullptr);
    // /dev/full opens but refuses the data when it is flushed: -2.
    EXPECT_EQ(call_debug_log(1, "x"), -2);

    // A log that can't be written never keeps the message from the terminal.
    CaptureFd err(2);
    // The log is still /dev/full here, and the terminal message is printed anyway.
    error(0, 0, "still shown");
    EXPECT_EQ(err.Finish(), "Error: still shown\n");
}

TEST_F(DiagTest, AllocationWrappers) {
    char *zeros = static_cast<char *>(zalloc_or_die(64));
    for (int i = 0; i < 64; i++) ASSERT_EQ(zeros[i], 0) << i;
    free(zeros);
    char *copy = strdup_or_die("abc");
    EXPECT_STREQ(copy, "abc");
    free(copy);
    // A null string gives null, not an allocation.
    EXPECT_EQ(strdup_or_die(nullptr), nullptr);
}

}  // namespace
