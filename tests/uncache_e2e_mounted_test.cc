// kquncache end to end on a mounted container: VEFS_REPLACE_MARKED for a
// file with one name at any depth, the write-open fallback otherwise, the
// temporary file in the private area, and the cache kept while a name
// still links into it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fd.h"
#include "tests/uncache_e2e_util.h"
#include "uncache/test_remove_tree.h"

namespace {

using namespace uncache_e2e;
using Lines = std::vector<std::string>;

const char kTemp[] = "/kq/private/102/kquncache-temporary.file";

// The names of /f2 that the write open did not give their own copy.
const std::string kF2bLeft =
    "Link /kq/private/102/root/sub/f2b into cache c1 is still in place!\n"
    "Failed to detach from cache c1!\n";

TEST(UncacheMounted, SingleNameFilesAtAnyDepthAreReplaced) {
    TestHost h;
    const FileSpec f1 = {"/f1", Pattern(1000, 1), 500, 501, 1234567890};
    const FileSpec f3 = {"/f3", Pattern(10000, 3), 7, 8, 1300000000};
    ASSERT_TRUE(h.ok() && h.AddContainer(102, true) && h.WriteFiles(102, {f1, f3}) &&
                h.WriteCache("c1", {f1, f3}) && h.Attach(102, "c1") == 2 &&
                kqsim::clear_log(h.host()) == 0);
    // /f1 moves below a path longer than 4096 bytes.
    std::string path;
    UniqueFd dir = BuryDeep(h, 102, "f1", 17, &path);
    ASSERT_TRUE(dir.valid());
    ASSERT_GT(path.size() + 3, 4096u);

    kqsim::RunResult r = h.Run({"102", "c1"});
    EXPECT_EQ(r.status, 0);
    std::vector<int> counts(17, 1);
    counts.push_back(2);
    EXPECT_EQ(r.err, Mounted(102) + Walk(102, counts) + Stats(102, 2, {{"c1", "10K"}}));
    EXPECT_EQ(h.Log(), Lines{"kqquota -b show 102"})
        << "the quota of a mounted container is left alone";
    EXPECT_EQ(EntryAt(dir.get(), "f1", f1.content), "file:1000:OK");
    EXPECT_EQ(Entry(h, 102, "/f3", f3.content), "file:10000:OK");
    struct stat deep;
    ASSERT_EQ(fstatat(dir.get(), "f1", &deep, AT_SYMLINK_NOFOLLOW), 0);
    struct stat top = Stat(h, 102, "/f3");
    EXPECT_EQ(deep.st_uid, f1.uid);
    EXPECT_EQ(deep.st_mtime, f1.mtime);
    EXPECT_EQ(top.st_uid, f3.uid);
    EXPECT_EQ(top.st_mtime, f3.mtime);
    struct stat st;
    EXPECT_NE(lstat(h.Path(kTemp).c_str(), &st), 0) << "temporary file removed";
    EXPECT_EQ(KqcacheLines(h.ConfText(102)), Lines{});
    EXPECT_TRUE(uncachetest::RemoveTree(h.File(102, ""), DeepName()));
}

TEST(UncacheMounted, NamesLeftLinkedKeepTheCache) {
    TestHost h;
    ASSERT_TRUE(StandardContainer(&h, true));
    kqsim::RunResult r = h.Run({"102", "c1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Mounted(102) + Walk(102, {3, 3}) + Stats(102, 3, {{"c1", "13K"}}) + kF2bLeft);
    EXPECT_EQ(h.Log(), Lines{"kqquota -b show 102"});
    for (const FileSpec &f : StandardFiles()) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(Entry(h, 102, f.path, f.content),
                  "file:" + std::to_string(f.content.size()) + ":OK");
        struct stat st = Stat(h, 102, f.path);
        EXPECT_EQ(st.st_uid, f.uid);
        EXPECT_EQ(st.st_mtime, f.mtime);
    }
    // Opening /f2 for writing gave that name alone its own copy.
    EXPECT_EQ(Entry(h, 102, "/sub/f2b", ""), "link:////kqcaches/c1/f2");
    EXPECT_EQ(Entry(h, 102, "/sub/f2c", ""), "link:////kqcaches/c1/f2");
    struct stat st;
    EXPECT_NE(lstat(h.Path(kTemp).c_str(), &st), 0) << "temporary file removed";
    EXPECT_EQ(KqcacheLines(h.ConfText(102)), Lines{"KQCACHE=\"c1\""});
}

TEST(UncacheMounted, OnlySingleNameFilesGoThroughTheTemporaryFile) {
    TestHost h;
    ASSERT_TRUE(StandardContainer(&h, true));
    // The temporary file cannot be made: each file with one name (/f1,
    // /f3) says so and falls back; the hard-linked /f2 never tries it.
    ASSERT_EQ(mkdir(h.Path(kTemp).c_str(), 0755), 0);
    kqsim::RunResult r = h.Run({"102", "c1"});
    const std::string failed = std::string("Copy open(fd2): Is a directory\n") + kTemp +
                               ": Is a directory\n" + "Failed to create regular file " + kTemp +
                               " in Container 102\nPossible quota exceeded!\n";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, Mounted(102) + Walk(102, {3, 3}) + Stats(102, 3, {{"c1", "13K"}}) + failed +
                         failed + kF2bLeft);
    for (const FileSpec &f : StandardFiles()) {
        EXPECT_EQ(Entry(h, 102, f.path, f.content),
                  "file:" + std::to_string(f.content.size()) + ":OK")
            << f.path;
    }
    EXPECT_EQ(KqcacheLines(h.ConfText(102)), Lines{"KQCACHE=\"c1\""});
}

TEST(UncacheMounted, TestModeChangesNothing) {
    TestHost h;
    ASSERT_TRUE(StandardContainer(&h, true));
    std::string conf = h.ConfText(102);
    kqsim::RunResult r = h.Run({"--test", "102", "c1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "Container 102 is mounted.\nSince it is impossible to optimize private areas for "
              "mounted Containers\n"
              "statistics for it could be inaccurate!\n" +
                  Walk(102, {3, 3}) + Stats(102, 3, {{"c1", "13K"}}));
    EXPECT_EQ(h.Log(), Lines{"kqquota -b show 102"});
    for (const FileSpec &f : StandardFiles()) {
        EXPECT_EQ(Entry(h, 102, f.path, f.content), "link:////kqcaches/c1" + f.path);
    }
    EXPECT_EQ(h.ConfText(102), conf);
}

}  // namespace
