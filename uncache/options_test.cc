/*
 * Tests parse_command_line end to end. Each case builds an argv, resets the getopt and message
 * globals that the parser changes, and compares the return value and everything printed on
 * standard error. A table covers the exit statuses and their exact messages. Further tests check
 * the settings stored for mixed options and operands, the discarding of names under --all and the
 * two reporting options. A probe of getopt_long checks that the current long-option table resolves
 * every abbreviation of the earlier options the way the earlier table did.
 */
#include "uncache/options.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/message.h"
#include "testing/test_util.h"

namespace {

// One parse's outcome: the return status, the options filled in, and standard error as text.
struct Parsed {
    int rc;
    UncacheOptions options;
    std::string err;
};

// args is taken by value, so the char pointers in argv point into strings that live until the
// parse returns. The program name is prepended and argv ends with a null entry, like a real one.
Parsed Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "kquncache");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The parser changes optind, quiet and verbose, so they are reset to a fresh start (verbose 1)
    // to keep cases from leaking into each other. opterr 1 lets getopt_long print the complaints
    // that some cases expect.
    optind = 0;
    opterr = 1;
    quiet = 0;
    verbose = 1;
    Parsed p;
    // Standard error is collected until text() is read, including getopt_long's own messages.
    kqtest::CaptureFd capture(2);
    p.rc = parse_command_line(static_cast<int>(args.size()), argv.data(), &p.options);
    p.err = capture.text();
    return p;
}

// The usage text exactly as printed, for the cases that end by printing usage.
std::string Usage() {
    kqtest::CaptureFd capture(2);
    print_usage("kquncache");
    return capture.text();
}

TEST(Options, ExitStatusesAndMessages) {
    const std::string usage = Usage();
    struct Case {
        std::vector<std::string> args;
        int rc;
        std::string err;  // exact, or the usage text after the parser's complaint
    } cases[] = {
        {{}, 34, usage},
        {{"-q", "-v"}, 34, usage},
        {{"0", "a"}, 34, "Not a number used while Virtual Private Server ID is expected: 0\n"},
        {{"12ab", "a"},
         34,
         "Not a number used while Virtual Private Server ID is expected: 12ab\n"},
        {{"3000000000", "a"},
         34,
         "Not a number used while Virtual Private Server ID is expected: 3000000000\n"},
        {{"101"},
         35,
         "Please either specify cache names to detach Container 101 from\n"
         "or add --all option to detach it from all caches!\n"},
        {{"--help", "101"}, 0, usage},
        {{"--version"}, 0, "kquncache 6.0.0-2\n"},
        {{"101", "--bogus"}, 1, "kquncache: unrecognized option '--bogus'\n" + usage},
        {{"-5", "x"}, 1, "kquncache: invalid option -- '5'\n" + usage},
        {{"101", std::string(4096, 'n')},
         35,
         "Cache name is longer than 4095 characters: " + std::string(64, 'n') + "...\n"},
    };
    for (const Case &c : cases) {
        std::string shown;
        // Arguments are cut to 20 characters in the trace so the 4096-character name does not
        // flood a failure message.
        for (const std::string &a : c.args) shown += a.substr(0, 20) + " ";
        SCOPED_TRACE(shown);
        Parsed p = Parse(c.args);
        EXPECT_EQ(p.rc, c.rc);
        EXPECT_EQ(p.err, c.err);
    }
}

TEST(Options, SettingsAndMixedOperands) {
    // The first operand is the ID wherever the options stand.
    Parsed p = Parse({"-v", "foo", "--noquota", "101"});
    // foo is the first operand, so it is taken as the ID even though it follows -v and 101 comes
    // later.
    EXPECT_EQ(p.rc, 34);
    EXPECT_EQ(p.err, "Not a number used while Virtual Private Server ID is expected: foo\n");
    Parsed q =
        Parse({"-v", "101", "--noquota", "foo", "-t", "bar", "-f", "--skipoptimize", "-q", "-v"});
    // -v appears twice on top of the reset value 1, which gives the verbose of 3 checked below.
    ASSERT_EQ(q.rc, -1) << q.err;
    EXPECT_EQ(q.options.ctid, 101);
    EXPECT_EQ(q.options.names, (std::vector<std::string>{"foo", "bar"}));
    EXPECT_EQ(q.options.test, 1);
    EXPECT_EQ(q.options.force, 1);
    EXPECT_EQ(q.options.noquota, 1);
    EXPECT_EQ(q.options.skipoptimize, 1);
    EXPECT_EQ(q.options.all, 0);
    EXPECT_EQ(quiet, 1);
    EXPECT_EQ(verbose, 3) << "-q leaves the verbose counter alone";
}

TEST(Options, AllDiscardsNames) {
    Parsed p = Parse({"-a", "101", "foo", "bar"});
    ASSERT_EQ(p.rc, -1);
    EXPECT_EQ(p.err,
              "Options --all was specified. Cache arguments are discared.\n"
              "Container will be detached from all caches.\n");
    EXPECT_TRUE(p.options.names.empty());
    EXPECT_EQ(p.options.all, 1);
    Parsed q = Parse({"--all", "7"});
    ASSERT_EQ(q.rc, -1);
    // With --all and no names, the discard note is not printed.
    EXPECT_EQ(q.err, "");
    EXPECT_EQ(q.options.ctid, 7);
}

// What getopt_long makes of "--WORD" with `table`: the name of the option
// it resolves to, or "?" (unknown or ambiguous).
std::string Resolve(const struct option *table, const std::string &word) {
    std::string program = "kquncache", dashed = "--" + word;
    char *argv[] = {program.data(), dashed.data(), nullptr};
    optind = 0;
    // opterr 0 keeps getopt_long quiet for unknown or ambiguous words; it is set back to 1
    // afterwards for the other tests.
    opterr = 0;
    // index stays -1 unless a long option matched, so a word without a match reads as "?" even
    // when c is not '?'.
    int index = -1;
    int c = getopt_long(2, argv, "hqavtf", table, &index);
    opterr = 1;
    return c == '?' || index < 0 ? "?" : table[index].name;
}

// The long options as the program had them before the additions: every
// abbreviation of them must resolve as it did.
const struct option kEarlierOptions[] = {
    {"help", no_argument, nullptr, 'h'},         {"quiet", no_argument, nullptr, 'q'},
    {"version", no_argument, nullptr, 256},      {"verbose", no_argument, nullptr, 'v'},
    {"all", no_argument, nullptr, 'a'},          {"test", no_argument, nullptr, 't'},
    {"noquota", no_argument, nullptr, 257},      {"force", no_argument, nullptr, 'f'},
    {"skipoptimize", no_argument, nullptr, 258}, {nullptr, 0, nullptr, 0},
};

TEST(Options, AbbreviationsResolveAsBefore) {
    // Every prefix of every earlier name, from one letter up to the whole name, must resolve to
    // the same option in both tables.
    for (const struct option *o = kEarlierOptions; o->name != nullptr; o++) {
        std::string name = o->name;
        for (size_t n = 1; n <= name.size(); n++) {
            std::string prefix = name.substr(0, n);
            EXPECT_EQ(Resolve(long_options(), prefix), Resolve(kEarlierOptions, prefix))
                << "--" << prefix;
        }
    }
    // "ver" is shared by version and verbose and stays ambiguous. Single letters of the earlier
    // names still pick their own option, and those of the additions pick theirs.
    const std::pair<std::string, std::string> cases[] = {
        {"ver", "?"},     {"verb", "verbose"},    {"s", "skipoptimize"},
        {"n", "noquota"}, {"p", "print-summary"}, {"e", "error-status"},
    };
    for (const auto &[word, expected] : cases) {
        EXPECT_EQ(Resolve(long_options(), word), expected) << "--" << word;
    }
}

TEST(Options, ReportingOptions) {
    Parsed p = Parse({"--print-summary", "101", "--error-status", "a"});
    ASSERT_EQ(p.rc, -1) << p.err;
    EXPECT_EQ(p.options.print_summary, 1);
    EXPECT_EQ(p.options.error_status, 1);
    // Without the two options, both fields keep their zero defaults.
    Parsed q = Parse({"101", "a"});
    EXPECT_EQ(q.options.print_summary, 0);
    EXPECT_EQ(q.options.error_status, 0);
}

}  // namespace
