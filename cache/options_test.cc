// The command line: exit statuses, settings, notes of obsolete options and
// container words.
#include <getopt.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cache/kqcache.h"
#include "sim/kqctl/testing_host.h"
#include "support/message.h"
#include "testing/test_util.h"

namespace {

// One parse's result: the returned status and everything written to standard error during the
// call.
struct Parsed {
    int status;
    std::string err;
};

// Resets the globals that parse_command_line reads, counts up or appends to, because they persist
// from test to test. print_summary_wanted, error_status and show_progress are not reset here.
Parsed Parse(std::vector<std::string> words) {
    action_mode = 0;
    size_limit = 2048;
    skip_lock = 0;
    ctid_list.clear();
    quiet = 0;
    verbose = 1;
    // argv[0] is "kqcache", which is why the usage text names that program. The strings belong to
    // `words`, which outlives the call, and argv ends in a null pointer as a real one does.
    words.insert(words.begin(), "kqcache");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Standard error is captured for as long as `capture` lives, which covers the call and the
    // reading of text().
    kqtest::CaptureFd capture(2);
    int status = parse_command_line(static_cast<int>(words.size()), argv.data());
    return Parsed{status, capture.text()};
}

const char kUsageStart[] = "\nUsage: kqcache [options] ctid-or-name-list\n\n\t-h, --help";

TEST(OptionsTest, ExitStatuses) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string err;  // expected part of standard error
    };
    // The statuses are those each path reaches: 0 for help and version, 1 for usage errors, 34
    // when no valid container word is given, 255 for the one-container rule, 32 for a bad size
    // limit, 31 for obsolete options, and -1 to go on. "--sk" is ambiguous between skipoptimize
    // and skiplock.
    const Case cases[] = {
        {{"-h"}, 0, kUsageStart},
        {{"--version", "1"}, 0, "kqcache2 6.0.0-2\n"},
        {{"-q"}, 34, kUsageStart},
        {{"-d", "-C", "1"}, 1, kUsageStart},
        {{"-r", "-r", "1"}, 1, kUsageStart},
        {{"-x", "1"}, 1, kUsageStart},
        {{"1", "-s"}, 1, kUsageStart},
        {{"--sk", "1"}, 1, kUsageStart},  // ambiguous prefix
        {{"-d", "1", "2"}, 255, "One Container must be specified for delete\n"},
        {{"-C"  , "1", "1"}, 255, "One Container must be specified for clean\n"},
        {{"-s", "12a", "1"}, 32, ""},
        {{"-s", "-1", "1"}, 32, ""},
        {{"-s", "2147483648", "1"}, 32, ""},
        {{"-n", "old", "1"}, 31, "Unable to create cache old! Stopped!\n"},
        {{"-t", "1"}, 31, "Option --test|-t is not supported anymore. Stopped!\n"},
        {{"0"}, 34, "valid name is expected: 0\n"},
        {{"12x"}, 34, "valid name is expected: 12x\n"},
        {{"1", "-f"}, -1, "Option --force|-f is not used anymore. Ignored.\n"},
    };
    for (const Case &c : cases) {
        std::string line;
        // The joined words label any failing case through SCOPED_TRACE.
        for (const std::string &w : c.words) line += w + " ";
        SCOPED_TRACE(line);
        Parsed p = Parse(c.words);
        EXPECT_EQ(p.status, c.status);
        // An empty expected string is found at position 0 of any text, so the size-limit cases
        // check only the status.
        EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
    }
}

TEST(OptionsTest, SettingsAndContainerList) {
    // "--skipl" is a unique prefix of --skiplock. -o, --skipoptimize and "-c x" are accepted and
    // ignored. verbose starts at 1 in Parse, so two -v give 3.
    Parsed p = Parse({"--skipl", "-s", "0", "-v", "-v", "-o", "--skipoptimize", "-c", "x", "7", "7", "2147483647"});
    ASSERT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(action_mode, ACTION_CACHE);
    EXPECT_EQ(size_limit, 0);
    EXPECT_EQ(skip_lock, 1);
    EXPECT_EQ(verbose, 3);
    // Duplicates are kept, and INT_MAX itself is a valid container word.
    EXPECT_EQ(ctid_list, (std::vector<int>{7, 7, 2147483647}));

    ASSERT_EQ(Parse({"--cachearea", "5"}).status, -1);
    EXPECT_EQ(action_mode, ACTION_CACHE_AREA);
    ASSERT_EQ(Parse({"5", "--delete"}).status, -1);  // options after words
    EXPECT_EQ(action_mode, ACTION_DELETE);
    EXPECT_EQ(ctid_list, std::vector<int>{5});
}

// Notes are filtered by the settings as they stand when they are printed;
// -q silences the verbose counter only after parsing.
TEST(OptionsTest, QuietApplies) {
    // With -q first, the -a note is silenced and verbose is cleared after parsing.
    Parsed before = Parse({"-q", "-a", "1"});
    EXPECT_EQ(before.err, "");
    EXPECT_EQ(verbose, 0);
    Parsed after = Parse({"-a", "-q", "1"});
    // The expected text ends in two newlines: the note's own and one more added when it is
    // printed.
    EXPECT_EQ(after.err, "Option --append|-a is not used anymore.\nAll kqcache invocations append Container to "
                         "the global cache now.\nOption is ignored.\n\n");
}

// What getopt_long makes of "--WORD" with `table`: the name of the option
// it resolves to, or "?" (unknown or ambiguous).
std::string Resolve(const struct option *table, const std::string &word) {
    // A third word follows the option so that options requiring an argument find one.
    std::string dashed = "--" + word;
    std::string program = "kqcache", arg = "1";
    char *argv[] = {program.data(), dashed.data(), arg.data(), nullptr};
    // opterr 0 keeps getopt_long from printing diagnostics for unknown or ambiguous words. It is
    // restored to 1 so that later parses report errors as the program does.
    optind = 0;
    opterr = 0;
    int index = -1;
    // The short-option string is the same as kShortOptions, so short letters behave as in the
    // program.
    int c = getopt_long(3, argv, "dhqac:rts:n:fvoC", table, &index);
    opterr = 1;
    // index is set only when a long option matched. '?' covers unknown, ambiguous and
    // argument-less words, and all of them map to "?".
    return c == '?' || index < 0 ? "?" : table[index].name;
}

// The long options as the program had them before the additions: every
// abbreviation of them must resolve as it did.
const struct option kEarlierOptions[] = {
    {"delete", no_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"optimize", no_argument, nullptr, 'o'},
    {"cachearea", no_argument, nullptr, 'r'},
    {"size-limit", required_argument, nullptr, 's'},
    {"force", no_argument, nullptr, 'f'},
    {"skipoptimize", no_argument, nullptr, 256},
    {"skiplock", no_argument, nullptr, 257},
    {"version", no_argument, nullptr, 258},
    {"clean", no_argument, nullptr, 'C'},
    {"comm-index", required_argument, nullptr, 'c'},
    {"cache-name", required_argument, nullptr, 'n'},
    {"test", no_argument, nullptr, 't'},
    {"append", no_argument, nullptr, 'a'},
    {nullptr, 0, nullptr, 0},
};

// Every prefix of every earlier name, from one character up to the full name, must give the same
// result in both tables, including "?" for ambiguity.
TEST(OptionsTest, AbbreviationsResolveAsBefore) {
    for (const struct option *o = kEarlierOptions; o->name != nullptr; o++) {
        std::string name = o->name;
        for (size_t n = 1; n <= name.size(); n++) {
            std::string prefix = name.substr(0, n);
            EXPECT_EQ(Resolve(long_options(), prefix), Resolve(kEarlierOptions, prefix))
                << "--" << prefix;
        }
    }
    // "ver" is ambiguous between verbose and version, "s" among size-limit and the two skip
    // options, "c" among four options and "p" between print-summary and progress. "e" matches only
    // error-status.
    const std::pair<std::string, std::string> cases[] = {
        {"ver", "?"},
        {"verb", "verbose"},
        {"vers", "version"},
        {"cachea", "cachearea"},
        {"s", "?"},
        {"si", "size-limit"},
        {"c", "?"},
        {"p", "?"},
        {"pri", "print-summary"},
        {"pro", "progress"},
        {"e", "error-status"},
        {"print-summary", "print-summary"},
    };
    for (const auto &[word, expected] : cases)
        EXPECT_EQ(Resolve(long_options(), word), expected) << "--" << word;
}

TEST(OptionsTest, ReportingOptions) {
    // Parse does not reset these three globals, so the test clears them before and after to leave
    // other tests unaffected.
    print_summary_wanted = error_status = show_progress = 0;
    ASSERT_EQ(Parse({"--print-summary", "--error-status", "--progress", "1"}).status, -1);
    EXPECT_EQ(print_summary_wanted, 1);
    EXPECT_EQ(error_status, 1);
    EXPECT_EQ(show_progress, 1);
    print_summary_wanted = error_status = show_progress = 0;
}

TEST(OptionsTest, ContainerNames) {
    // The simulated host carries container 101 with the name "web", so "web" resolves to 101. "db"
    // matches nothing and gives 34.
    kqsim::test::TestingHost host;
    host.add_container(101, 0, "005.004", "NAME=\"web\"\n");
    Parsed p = Parse({"web", "101"});
    ASSERT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(ctid_list, (std::vector<int>{101, 101}));
    EXPECT_EQ(Parse({"db"}).status, 34);
}

}  // namespace
