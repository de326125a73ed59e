/*
 * Tests parse_command_line and print_usage by running the parser on argument vectors and comparing
 * its return code, its standard error, the quiet and verbose globals and the fields it sets in a
 * PkglinkRun. Parse builds an argv with the program name first and a null pointer last, resets the
 * globals to quiet 0 and verbose 1, and captures descriptor 2 only around the call. One table
 * checks return codes and exact messages; the other checks the settings of runs that go on. The
 * second test restores the globals at its end because the parser writes process-wide state.
 */
#include "pkglink/options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/message.h"
#include "testing/test_util.h"

namespace {

// One parse's outcome; code starts at -100, outside every code the tables expect.
struct Parsed {
    int code = -100;  // -1: the run goes on
    std::string err;
    // verbose and quiet are copied from the process-wide globals right after the parse.
    int verbose = 0;
    int quiet = 0;
};

// args is taken by value, so prepending the program name changes only this copy; argv points into
// these strings, which must outlive the call.
Parsed Parse(std::vector<std::string> args, PkglinkRun *run) {
    args.insert(args.begin(), "kqpkglink");
    std::vector<char *> argv;
    // data() on a non-const string gives the char * that argv needs.
    for (std::string &a : args) argv.push_back(a.data());
    // argv[argc] must be a null pointer, as for main; argc counts only the strings.
    argv.push_back(nullptr);
    // The parser changes these globals, so every parse starts from quiet 0 and verbose 1, the
    // values the settings table's first row expects.
    quiet = 0;
    verbose = 1;
    Parsed p;
    {
        // Standard error is captured only around the parser call, so nothing else in Parse reaches
        // the captured text.
        kqtest::CaptureFd capture(2);
        p.code = parse_command_line(static_cast<int>(args.size()), argv.data(), run);
        p.err = capture.text();
    }
    p.verbose = verbose;
    p.quiet = quiet;
    return p;
}

// The reference usage text, printed under the same program name, that the error rows compare with.
std::string Usage() {
    kqtest::CaptureFd capture(2);
    print_usage("kqpkglink");
    return capture.text();
}

TEST(PkglinkOptions, ExitCodesAndMessages) {
    const std::string usage = Usage();
    // rfind with start position 0 can only match at the beginning, so this asserts that the usage
    // begins with a blank line, the synopsis and the -h entry.
    ASSERT_EQ(usage.rfind("\nUsage: kqpkglink [options] ctid pkgset/VERSION\n\n\t-h, --help\t\tprint this text\n", 0), 0u);
    // Each row gives the arguments after the program name, the expected return code and the
    // expected standard error.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;  // exact, or the start when it ends in "*"
    } cases[] = {
        {{"-h"}, 0, usage},
        {{"--version"}, 0, "kqpkglink 6.0.0-2\n"},
        {{"101"}, 255, usage},
        {{"101", "a/1", "b"}, 255, usage},
        {{}, 255, usage},
        {{"abc", "set/1"}, 254, "Not a number used while Container ID is expected: abc\n"},
        {{"0", "set/1"}, 254, "Not a number used while Container ID is expected: 0\n"},
        {{"12x", "set/1"}, 254, "Not a number used while Container ID is expected: 12x\n"},
        {{"4294967297", "set/1"}, 254, "Not a number used while Container ID is expected: 4294967297\n"},
        {{"101", "set"}, 253, "Unable to find package set version in 'set'\n"},
        {{"-s", "101", "101", "set/1"}, 32, "Not a percent value for -s option: 101\n"},
        {{"-c", "-1", "101", "set/1"}, 32, "Not a percent value for -s option: -1\n"},
        {{"--countlimit", "5x", "101", "set/1"}, 32, "Not a percent value for -s option: 5x\n"},
        {{"-s", "", "101", "set/1"}, 32, "Not a percent value for -s option: \n"},
        {{"-s", "101", "--singlepackage", "101", "/d"}, 32, "Not a percent value for -s option: 101\n"},
        {{"--bogus", "101", "set/1"}, 1, "kqpkglink: unrecognized option '--bogus'\n" + usage},
        {{"-x", "101", "set/1"}, 1, "kqpkglink: invalid option -- 'x'\n" + usage},
        {{"101", "set/1", "-s"}, 1, "kqpkglink: option requires an argument -- 's'\n" + usage},
    };
    // Codes in the table: 0 for -h and --version; 255 with the usage for a wrong operand count;
    // 254 when the Container ID is not accepted (abc, 0, 12x and 4294967297 alike); 253 for a
    // package set without '/'; 32 for a bad -s or -c value, both reported as -s; 1 for getopt
    // errors, followed by the usage.
    for (const Case &c : cases) {
        std::string joined;
        // Each argument is bracketed, so an empty argument shows as [] in the trace.
        for (const std::string &a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        // A fresh run for each row, since the parser fills its fields.
        PkglinkRun run;
        Parsed p = Parse(c.args, &run);
        EXPECT_EQ(p.code, c.code);
        EXPECT_EQ(p.err, c.err);
    }
}

TEST(PkglinkOptions, SettingsAndOperands) {
    struct Case {
        std::vector<std::string> args;
        int verbose, quiet, test, force, skiplock, single, compare, sizelimit, countlimit, ctid;
        std::string pkgset, version;
    } cases[] = {
        {{"101", "centos/5"}, 1, 0, 0, 0, 0, 0, 1, 50, 50, 101, "centos", "5"},
        // options and operands mixed; long forms
        {{"7", "-t", "set/v/x", "--force", "--skiplock", "--md5only", "--skipoptimize"},
         1, 0, 1, 1, 1, 0, 0, 50, 50, 7, "set", "v/x"},
        {{"-q", "-v", "1", "s/"}, 0, 1, 0, 0, 0, 0, 1, 50, 50, 1, "s", ""},
        {{"-v", "-q", "1", "s/1"}, 0, 1, 0, 0, 0, 0, 1, 50, 50, 1, "s", "1"},
        {{"-v", "-v", "1", "s/1"}, 3, 0, 0, 0, 0, 0, 1, 50, 50, 1, "s", "1"},
        {{"-s", "0", "-c", "100", "1", "s/1"}, 1, 0, 0, 0, 0, 0, 1, 0, 100, 1, "s", "1"},
        {{"--sizelimit", "20", "--countlimit=30", "-m", "1", "s/1"}, 1, 0, 0, 0, 0, 0, 0, 20, 30, 1, "s", "1"},
        // --singlepackage zeroes the limits and ignores later values untested
        {{"-s", "20", "--singlepackage", "-s", "101", "-c", "x", "5", "/kq/template/a/b/c/d"},
         1, 0, 0, 0, 0, 1, 1, 0, 0, 5, "/kq/template/a/b/c/d", ""},
    };
    // The rows show that verbose starts at 1 and each -v adds one (-v -v gives 3), that -q leaves
    // verbose 0 in either order, that the operand is split at its first '/' ("set/v/x" gives set
    // and v/x, "s/" gives an empty version), that -m clears compare_contents, that --countlimit=30
    // works like the separate form and that options may follow operands.
    for (const Case &c : cases) {
        std::string joined;
        for (const std::string &a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        PkglinkRun run;
        Parsed p = Parse(c.args, &run);
        // ASSERT ends the test at the first row whose parse did not go on, and shows its captured
        // error, since the field checks would mean nothing for it.
        ASSERT_EQ(p.code, -1) << p.err;
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.verbose, c.verbose);
        EXPECT_EQ(p.quiet, c.quiet);
        EXPECT_EQ(run.test, c.test);
        EXPECT_EQ(run.force, c.force);
        EXPECT_EQ(run.skiplock, c.skiplock);
        EXPECT_EQ(run.singlepackage, c.single);
        EXPECT_EQ(run.compare_contents, c.compare);
        EXPECT_EQ(run.sizelimit, c.sizelimit);
        EXPECT_EQ(run.countlimit, c.countlimit);
        EXPECT_EQ(run.ctid, c.ctid);
        // In single-package mode the whole path operand is the pkgset and the version stays empty.
        EXPECT_EQ(run.pkgset, c.pkgset);
        EXPECT_EQ(run.version, c.version);
    }
    // Restores the defaults that the rows changed, so later tests start from quiet 0 and verbose
    // 1.
    quiet = 0;
    verbose = 1;
}

}  // namespace
