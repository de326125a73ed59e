/*
 * Tests collect_cached_files and print_statistics against a TestArea that holds template caches
 * and a container private root. The fixture builds one private area with several kinds of links:
 * links into two caches, hard-linked names, a missing cache entry, a target that climbs out with
 * "..", an ordinary link and a directory link leading outside the tree. Each test walks the area
 * with a CollectContext from Context. It then checks the CacheTable, the WalkResult counts and the
 * text captured from descriptor 2. Tests that change the global quiet and verbose flags set them
 * back to 0 and 1 when they finish.
 */
#include "uncache/collect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "support/fileutil.h"
#include "support/message.h"
#include "uncache/test_area.h"
#include "uncache/test_remove_tree.h"

namespace {

using uncachetest::TestArea;

// Builds the walk context for container 101, the number every expected message contains. A nonzero
// add_caches lets the walk add caches that the table does not hold yet, as the second test shows.
CollectContext Context(const TestArea &area, int add_caches) {
    CollectContext ctx;
    ctx.ctid = 101;
    ctx.private_root = area.private_root();
    ctx.root_fd = area.root_fd();
    ctx.add_caches = add_caches;
    return ctx;
}

class Collect : public ::testing::Test {
  protected:
    void SetUp() override {
        // The fixture creates links owned by root and by other owners, so without an effective uid
        // of 0 the whole test is skipped.
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the area's links belong to root and other owners";
        }
        // quiet 0 and verbose 1 are the flags the message checks of the first test expect.
        quiet = 0;
        verbose = 1;
        // c1 holds 100 and 300 bytes and other holds 7, which gives the expected totals of 400 for
        // c1 and 7 for other.
        area.cache_file("c1", "a/f1", std::string(100, 'a'));
        area.cache_file("c1", "h", std::string(300, 'h'));
        area.cache_file("other", "x", std::string(7, 'x'));
        area.link("a/f1", "////kqcaches/c1/a/f1");
        area.link("b/h1", "////kqcaches/c1/h");
        // Two more names for b/h1 give one link inode with st_nlink 3. The walk must group its
        // three names into one CachedFile.
        area.hard_link("b/h1", "h2");
        area.hard_link("b/h1", "a/deep/h3");
        area.link("o", "////kqcaches/other/x");
        // m names an entry that c1 lacks and is counted as unresolved. u climbs out of its cache,
        // p is an ordinary link and n names the cache directory itself, so none of these adds a
        // found file.
        area.link("m", "////kqcaches/c1/missing");
        area.link("u", "////kqcaches/c1/../../../etc/passwd");
        area.link("p", "/etc/passwd");
        area.link("n", "////kqcaches/c1");
        // A directory link of the container must not be followed out of its
        // tree: the magic link behind it is not part of the container.
        std::filesystem::create_directories(area.path("outside"));
        EXPECT_EQ(symlink("////kqcaches/c1/a/f1", area.path("outside/f9").c_str()), 0);
        // escape is a link in the private root to the outside directory. The walk must not go
        // through it, so f9 is never found and "outside" never shows in the messages.
        EXPECT_EQ(symlink(area.path("outside").c_str(), (area.private_root() + "/escape").c_str()),
                  0);
    }
    TestArea area;
};

TEST_F(Collect, FindsLinksIntoChosenCachesAndGroupsHardLinks) {
    CacheTable table;
    table.add("c1");
    table.add("c1");  // a name given twice is one record
    table.add("absent");
    kqtest::CaptureFd capture(2);
    WalkResult walk = collect_cached_files(Context(area, 0), &table);
    std::string err = capture.text();
    // found counts distinct cached files: a/f1 and the h group. It does not count their five
    // paths, and it does not count the link into other, which is not chosen.
    EXPECT_EQ(walk.found, 2);
    EXPECT_EQ(walk.unreadable, 0) << err;
    // There are two records: c1, held once though it was added twice, and absent, which stays with
    // no files.
    ASSERT_EQ(table.records().size(), 2u);
    CacheRecord *c1 = table.find("c1");
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(c1->file_count, 2);
    // 100 + 300: the three names of h add its size only once.
    EXPECT_EQ(c1->total_size, 400);
    EXPECT_EQ(c1->unresolved, 1);
    EXPECT_EQ(table.find("absent")->file_count, 0);
    const std::string root = area.private_root();
    for (const CachedFile &f : c1->files) {
        if (f.cache_path == "/h") {
            std::set<std::string> paths(f.paths.begin(), f.paths.end());
            EXPECT_EQ(paths,
                      (std::set<std::string>{root + "/b/h1", root + "/h2", root + "/a/deep/h3"}));
            EXPECT_EQ(f.size, 300);
            EXPECT_EQ(f.link_status.st_nlink, 3u);
        } else {
            EXPECT_EQ(f.cache_path, "/a/f1");
            EXPECT_EQ(f.paths, std::vector<std::string>{root + "/a/f1"});
        }
    }
    EXPECT_EQ(err.find("Processing Container 101\t"), 0u) << err;
    // After the walk the count is written over the first line behind a carriage return,
    // right-aligned in ten columns.
    EXPECT_NE(err.find("\rProcessing Container 101\t         2..."), std::string::npos) << err;
    // The cache path begins with "/", so joining it to the cache directory with another "/" gives
    // the double slash in this message.
    EXPECT_NE(err.find(area.path("template/kqcaches/c1") + "//missing: No such file or directory\n"
                                                           "Unable to stat file in kqcache!\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Magic link " + root + "/u leaves its cache directory"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("outside"), std::string::npos) << err;
}

TEST_F(Collect, AllWithForceTakesEveryCacheMet) {
    CacheTable table;
    kqtest::CaptureFd capture(2);
    // With add_caches set and an empty table, each cache met is added. other's x raises found to
    // 3, beside c1's two files.
    EXPECT_EQ(collect_cached_files(Context(area, 1), &table).found, 3);
    ASSERT_NE(table.find("other"), nullptr);
    EXPECT_EQ(table.find("other")->total_size, 7);
    EXPECT_EQ(table.find("c1")->file_count, 2);
}

TEST_F(Collect, QuietAndVerboseLines) {
    // Each row gives the flags and whether the first line, the carriage-return counter and the
    // skipping note are expected. Setting quiet drops only the first line, verbose 0 drops the
    // counter, and verbose 2 adds the skipping note.
    struct Case {
        int quiet, verbose;
        bool first_line, counter, skipping;
    } cases[] = {{0, 1, true, true, false},
                 {1, 1, false, true, false},
                 {0, 0, true, false, false},
                 {0, 2, true, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "quiet " << c.quiet << " verbose " << c.verbose);
        quiet = c.quiet;
        verbose = c.verbose;
        CacheTable table;
        table.add("c1");
        kqtest::CaptureFd capture(2);
        collect_cached_files(Context(area, 0), &table);
        std::string err = capture.text();
        EXPECT_EQ(err.find("Processing Container 101\t") == 0, c.first_line) << err;
        EXPECT_EQ(err.find("\rProcessing Container 101\t") != std::string::npos, c.counter) << err;

        // A private root that cannot be opened is reported at every
        // verbosity and counted; from one -v on the walk also says that it
        // skips it.
        CollectContext unreadable = Context(area, 0);
        // With root_fd -1 the walk reads nothing and reports root_error against the private root.
        unreadable.root_fd = -1;
        unreadable.root_error = EACCES;
        kqtest::CaptureFd capture2(2);
        WalkResult walk = collect_cached_files(unreadable, &table);
        EXPECT_EQ(walk.found, 0);
        EXPECT_EQ(walk.unreadable, 1);
        std::string expected = area.private_root() + ": Permission denied\n";
        if (c.skipping)
            expected += "Unable to open directory: " + area.private_root() + ". Skipping...\n";
        // No counter line follows here, even at verbose 1, because the root could not be opened.
        EXPECT_EQ(capture2.text(), (c.first_line ? "Processing Container 101\t" : "") + expected);
    }
    // Resets the flags that the fixture and the other tests expect.
    quiet = 0;
    verbose = 1;
}

TEST(CollectLimits, CandidateLinks) {
    // Linux links carry no mode, so a link with the sticky bit exists only
    // on the platform: made-up modes.
    EXPECT_TRUE(is_candidate_link(S_IFLNK | 0777));
    EXPECT_FALSE(is_candidate_link(S_IFLNK | S_ISVTX | 0777));
    EXPECT_FALSE(is_candidate_link(S_IFREG | 0644));
    EXPECT_FALSE(is_candidate_link(S_IFREG | S_ISVTX | 0644));
    EXPECT_FALSE(is_candidate_link(S_IFDIR | 0755));
}

TEST(CollectLimits, LinksBelowAnyDepthAreFound) {
    TestArea area;
    area.cache_file("c1", "x", "content");
    // Directories of 250-character names, deeper than a 4096-byte path.
    const std::string name(250, 'd');
    // Each level is made and opened relative to the one above it, so building the tree never hands
    // the kernel one long path.
    int fd = open(area.private_root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string path = area.private_root();
    for (int level = 0; level < 17; level++) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        // The parent descriptor is closed as soon as the child is open, so only one is held at a
        // time.
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        path += "/" + name;
    }
    ASSERT_EQ(symlinkat("////kqcaches/c1/x", fd, "link"), 0);
    close(fd);
    // 17 levels of 251 characters add more than 4000 bytes to the root. This check confirms the
    // path really passes kMaxPath.
    ASSERT_GT(path.size(), static_cast<size_t>(kMaxPath));
    CacheTable table;
    table.add("c1");
    kqtest::CaptureFd capture(2);
    WalkResult walk = collect_cached_files(Context(area, 0), &table);
    std::string err = capture.text();
    EXPECT_EQ(walk.found, 1);
    EXPECT_EQ(walk.unreadable, 0);
    // substr keeps a failure message short, because err may repeat the long path.
    EXPECT_EQ(err.find("File name too long"), std::string::npos) << err.substr(0, 300);
    ASSERT_EQ(table.find("c1")->files.size(), 1u);
    EXPECT_EQ(table.find("c1")->files[0].paths, std::vector<std::string>{path + "/link"});
    // 7 is the length of "content".
    EXPECT_EQ(table.find("c1")->files[0].size, 7);
    EXPECT_TRUE(uncachetest::RemoveTree(area.private_root(), name));
}

TEST(Statistics, Listing) {
    TestArea area;
    CacheTable table;
    // 8193 bytes is expected as "8K", while 8192 is still listed in bytes. The expected list
    // follows records() order and uses the same 40-column name field as the header.
    table.add("big")->total_size = 8193;
    table.add("exact")->total_size = 8192;
    table.add("empty");
    std::string list;
    for (const CacheRecord *r : table.records()) {
        char line[128];
        snprintf(line, sizeof line, "%-40s\t%s\n", r->name.c_str(),
                 r->name == "big"     ? "8K"
                 : r->name == "exact" ? "8192"
                                      : "0");
        list += line;
    }
    // At verbose 2 the quota advice replaces the blank lines after the list. A count of 0 prints
    // the no-caches message instead of the list, and quiet prints nothing, even at verbose 3.
    struct Case {
        int quiet, verbose, count;
        std::string err;
    } cases[] = {
        {0, 1, 2,
         "\rContainer 5           \t         2 magic symlinks to convert\n\nContainer 5 will be "
         "detached from next "
         "caches:\nCache name                              \tSize\n" +
             list + "\n\n"},
        {0, 2, 2,
         "\rContainer 5           \t         2 magic symlinks to convert\n\nContainer 5 will be "
         "detached from next "
         "caches:\nCache name                              \tSize\n" +
             list +
             "\nBe sure that Container 5 has sufficient free disk quota to hold these file "
             "sizes.\n"},
        {0, 1, 0,
         "\rContainer 5           \t         0 magic symlinks to convert\n\nFound no caches to "
         "detach Container 5 "
         "from!\nExiting...\n"},
        {1, 3, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "quiet " << c.quiet << " verbose " << c.verbose << " count " << c.count);
        quiet = c.quiet;
        verbose = c.verbose;
        kqtest::CaptureFd capture(2);
        print_statistics(5, table, c.count);
        EXPECT_EQ(capture.text(), c.err);
    }
    quiet = 0;
    verbose = 1;
}

}  // namespace
