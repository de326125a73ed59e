// The figures of a kquncache run from its cache table.
#include "uncache/summary.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/test_util.h"

namespace {

// Builds a file with `names` paths "/p/0", "/p/1" and so on, plus the given size and state.
CachedFile File(int names, int64_t size, int state) {
    CachedFile file;
    for (int i = 0; i < names; i++) file.paths.push_back("/p/" + std::to_string(i));
    file.size = size;
    file.state = state;
    return file;
}

// Puts every figure in one string, so a failed comparison shows all of them at once.
std::string Show(const UncacheFigures &f) {
    return "unreadable " + std::to_string(f.unreadable) + ", links " +
           std::to_string(f.links_found) + " (missing " + std::to_string(f.links_missing) +
           ", restored " + std::to_string(f.links_restored) + ", failed " +
           std::to_string(f.links_failed) + "), files " + std::to_string(f.files_found) +
           " (restored " + std::to_string(f.files_restored) + ", own copy " +
           std::to_string(f.files_own_copy) + ", failed " + std::to_string(f.files_failed) +
           "), bytes " + std::to_string(f.bytes_restored);
}

// Two caches: a file restored with three names, one given its own copy,
// one left as found and one left copied; two links without a copy.
TEST(SummaryTest, FiguresOfTheTable) {
    CacheTable table;
    CacheRecord *a = table.add("a");
    a->files = {File(3, 1000, kFileRestored), File(1, 20, kFileFound)};
    a->unresolved = 2;
    CacheRecord *b = table.add("b");
    b->files = {File(1, 300, kFileOwnCopy), File(2, 4000, kFileCopied)};
    struct Case {
        int unreadable;
        bool restore_ran;
        std::string shown;
        bool failed;
    };
    // In the first case, links = 3+1+1+2 names + 2 missing = 9, and restored links = 3 + 1 for the
    // own copy = 4. Failed links = 1 (found) + 2 (copied) + 2 (missing) = 5. Bytes = 1000 + 300 =
    // 1300.
    const Case cases[] = {
        {0, true,
         "unreadable 0, links 9 (missing 2, restored 4, failed 5), files 4 (restored 2, own copy "
         "1, "
         "failed 2), bytes 1300",
         true},
        // Without a restore only the missing copies fail.
        {0, false,
         "unreadable 0, links 9 (missing 2, restored 4, failed 2), files 4 (restored 2, own copy "
         "1, "
         "failed 0), bytes 1300",
         true},
        {1, false,
         "unreadable 1, links 9 (missing 2, restored 4, failed 2), files 4 (restored 2, own copy "
         "1, "
         "failed 0), bytes 1300",
         true},
    };
    // failed() is true in every case: the missing links alone make links_failed 2, even without a
    // restore.
    for (const Case &c : cases) {
        UncacheFigures f = count_figures(table, c.unreadable, c.restore_ran);
        EXPECT_EQ(Show(f), c.shown);
        EXPECT_EQ(f.failed(), c.failed);
    }

    // A fully restored table with nothing missing fails only when an entry was unreadable.
    CacheTable clean;
    clean.add("a")->files = {File(2, 10, kFileRestored)};
    EXPECT_FALSE(count_figures(clean, 0, true).failed());
    EXPECT_TRUE(count_figures(clean, 1, true).failed());
    CacheTable nothing;
    // An empty table gives all-zero figures, so nothing failed.
    EXPECT_FALSE(count_figures(nothing, 0, false).failed());
}

TEST(SummaryTest, PrintedLines) {
    UncacheFigures f;
    f.links_found = 7;
    f.bytes_restored = 123456;
    kqtest::TempDir dir;
    const std::string path = dir.path() + "/out";
    FILE *out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    print_figures(out, f);
    fclose(out);
    std::string text = kqtest::ReadFile(path);
    // Pads "label:" with spaces to 40 characters, matching the "%-40s" of print_figures. Every
    // field is printed, zeros included, in a fixed order.
    auto line = [](const std::string &label, const std::string &value) {
        std::string key = label + ":";
        key.resize(40, ' ');
        return key + " " + value + "\n";
    };
    EXPECT_EQ(text, line("entries unreadable", "0") + line("links found", "7") +
                        line("links without cache copy", "0") + line("files found", "0") +
                        line("files restored", "0") + line("files given their own copy", "0") +
                        line("links restored", "0") + line("bytes restored", "123456") +
                        line("files failed", "0") + line("links failed", "0"));
}

}  // namespace
