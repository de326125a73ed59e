/*
 * Tests the splitting of KQCACHE values, the choice of caches for every combination of list
 * present or absent, --all and --force, and the template-area directory check. Messages on stderr
 * are captured and compared exactly, so a change of wording in select.cc must be mirrored here.
 * The directory test points the global template_dir at a temporary directory for its duration.
 */
#include "uncache/select.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/config.h"
#include "testing/test_util.h"

namespace {

using Names = std::vector<std::string>;

TEST(Select, SplitCacheList) {
    EXPECT_EQ(split_cache_list(""), Names{});
    EXPECT_EQ(split_cache_list("   "), Names{});
    EXPECT_EQ(split_cache_list("a"), Names{"a"});
    EXPECT_EQ(split_cache_list("  a   bb c "), (Names{"a", "bb", "c"}));
    // A tab does not split, so "a\tb" stays one word.
    EXPECT_EQ(split_cache_list("a\tb"), Names{"a\tb"}) << "only the space separates";
}

// Each case fixes the input list, the given names and flags, then expects the status, the
// resulting options->names and the exact stderr text. With --force the hint line is never printed,
// even when the missing names are.
TEST(Select, ChooseCaches) {
    const std::string hint = "To still process this Container use --force option!\n";
    struct Case {
        const char *label;
        const char *kqcache;  // nullptr: no KQCACHE line
        Names given;
        int all, force;
        int rc;
        Names chosen;
        std::string err;
    } cases[] = {
        {"listed", "centos-5-x86_64 centos-5", {"centos-5"}, 0, 0, 0, {"centos-5"}, ""},
        {"prefix is not a word",
         "centos-5-x86_64",
         {"centos-5"},
         0,
         0,
         9,
         {"centos-5"},
         "Next cache(s) was not found in ve.conf for Container 101:\ncentos-5.\n" + hint},
        {"several missing",
         "a",
         {"b", "a", "c"},
         0,
         0,
         9,
         {"b", "a", "c"},
         "Next cache(s) was not found in ve.conf for Container 101:\nb, c.\n" + hint},
        {"missing, forced",
         "a",
         {"b", "a"},
         0,
         1,
         0,
         {"b", "a"},
         "Next cache(s) was not found in ve.conf for Container 101:\nb.\n"},
        {"all: the words of the list", "a  b c", {}, 1, 0, 0, {"a", "b", "c"}, ""},
        {"all forced: from the links", "a b", {}, 1, 1, 0, {}, ""},
        {"no line",
         nullptr,
         {"a"},
         0,
         0,
         8,
         {"a"},
         "No caches listed in ve.conf for Container 101!\n" + hint},
        {"no line, all",
         nullptr,
         {},
         1,
         0,
         8,
         {},
         "No caches listed in ve.conf for Container 101!\n" + hint},
        {"no line, forced", nullptr, {"a"}, 0, 1, 0, {"a"}, ""},
        {"no line, all forced", nullptr, {}, 1, 1, 0, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        UncacheOptions options;
        options.names = c.given;
        options.all = c.all;
        options.force = c.force;
        // The capture is made anew for each case, so only that case's messages are compared.
        kqtest::CaptureFd capture(2);
        EXPECT_EQ(choose_caches(101, c.kqcache, &options), c.rc);
        EXPECT_EQ(capture.text(), c.err);
        EXPECT_EQ(options.names, c.chosen);
    }
}

TEST(Select, CacheDirectories) {
    kqtest::TempDir dir;
    // template_dir is a global buffer, so the test saves it whole and copies it back at the end.
    char saved[sizeof template_dir];
    memcpy(saved, template_dir, sizeof saved);
    snprintf(template_dir, sizeof template_dir, "%s", dir.path().c_str());
    // The fixtures cover three cases: "good" is a real directory, "file" is a regular file that
    // reaches the not-a-directory branch, and "none" has no entry, so its stat fails.
    ASSERT_EQ(mkdir((dir / "kqcaches").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "kqcaches/good").c_str(), 0755), 0);
    kqtest::WriteFile(dir / "kqcaches/file", "x");
    struct Case {
        Names names;
        int force, rc;
        std::string err;
    } cases[] = {
        {{"good"}, 0, 0, ""},
        {{"good", "file", "none"},
         0,
         10,
         "Unable to find directories in the template area for the following caches:\nfile, "
         "none.\n"},
        {{"none"},
         1,
         0,
         "Unable to find directories in the template area for the following caches:\nnone.\n"},
    };
    for (const Case &c : cases) {
        // The trace is labelled by the last name of each case, which differs across the cases.
        SCOPED_TRACE(c.names.back());
        kqtest::CaptureFd capture(2);
        EXPECT_EQ(check_cache_dirs(c.names, c.force), c.rc);
        EXPECT_EQ(capture.text(), c.err);
    }
    {
        // A name whose directory path does not fit is refused, not cut.
        kqtest::CaptureFd capture(2);
        // With force 0 the refused name must give status 10. Only the start of the message is
        // checked, since the name is long.
        EXPECT_EQ(check_cache_dirs({std::string(4095, 'n')}, 0), 10);
        EXPECT_NE(capture.text().find("Unable to find directories"), std::string::npos);
    }
    memcpy(template_dir, saved, sizeof saved);
}

}  // namespace
