// The restore of a stopped container, on a private area in a temporary
// directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/message.h"
#include "uncache/collect.h"
#include "uncache/restore.h"
#include "uncache/stopped_copy.h"
#include "uncache/temp_file.h"
#include "uncache/temp_record.h"
#include "uncache/test_area.h"

namespace {

using uncachetest::List;
using uncachetest::Lstat;
using uncachetest::TestArea;

// Run with unnamed temporary files (true) and with named ones, as on file
// systems without unnamed files (false).
class Stopped : public ::testing::TestWithParam<bool> {
  protected:
    // Runs before each test as root. It turns messages on, picks unnamed or named temporary files
    // from the parameter, and creates the lock directory that the record file lives in. It then
    // builds cache c1 with three files and five magic links whose owners, groups and times differ.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the area's links belong to other owners";
        }
        // The tests read the restore's messages from standard error, so quiet must be off.
        quiet = 0;
        verbose = 1;
        set_unnamed_temp_use(GetParam());
        // The return is not checked. Tests that expect no leftovers require this directory to end
        // up empty, because the record file is removed once it names no entry.
        mkdir(area.path("lock").c_str(), 0755);
        // 101 matches the record name 101.uncache and the "Container 101" in the error messages.
        ctx.ctid = 101;
        ctx.private_root = area.private_root();
        ctx.root_fd = area.root_fd();
        // Each restore appends the temporaries it makes to lock/101.uncache through this record.
        ctx.temps = &temps;
        // This file is 3 * 1048576 + 1 = 3145729 bytes; "three" is empty, which covers a
        // zero-length copy.
        area.cache_file("c1", "one", kqtest::Pattern(3 * 1048576 + 1, 1));
        area.cache_file("c1", "two", kqtest::Pattern(5000, 2));
        area.cache_file("c1", "three", "");
        area.link("d/one", "////kqcaches/c1/one", 1234, 5678, 1200000000);
        area.link("two", "////kqcaches/c1/two", 42, 43, 1300000000);
        // The two extra names make "two" one link inode with three names. After the restore the
        // regular file must again have st_nlink 3.
        area.hard_link("two", "d/two-b");
        area.hard_link("two", "e/two-c");
        area.link("three", "////kqcaches/c1/three", 7, 7, 1400000000);
    }

    void TearDown() override { set_unnamed_temp_use(true); }

    // Collects the links into c1; returns the record.
    CacheRecord *Collect(int expected = 3) {
        table.add("c1");
        CollectContext c;
        c.ctid = 101;
        c.private_root = ctx.private_root;
        c.root_fd = ctx.root_fd;
        // This swallows the walk's own output, so each test's later capture holds only the
        // restore's messages.
        kqtest::CaptureFd capture(2);
        EXPECT_EQ(collect_cached_files(c, &table).found, expected);
        return table.find("c1");
    }

    std::string Root(const std::string &rel) { return area.private_root() + "/" + rel; }

    // Checks that the link became a regular file. Content, owner and mtime must be those given to
    // the link, and atime must be exactly 100 seconds before mtime.
    void ExpectRestored(const std::string &rel, const std::string &content, uid_t uid,
                        time_t mtime) {
        SCOPED_TRACE(rel);
        struct stat st = Lstat(Root(rel));
        ASSERT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(kqtest::ReadFile(Root(rel)), content);
        EXPECT_EQ(st.st_uid, uid);
        // The restored file is expected to take the link's mode, which lstat reports as 0777 for a
        // symlink on Linux.
        EXPECT_EQ(st.st_mode & 07777, 0777u) << "the mode of the link";
        EXPECT_EQ(st.st_mtime, mtime);
        EXPECT_EQ(st.st_atime, mtime - 100);
    }

    void ExpectLink(const std::string &rel) {
        SCOPED_TRACE(rel);
        EXPECT_TRUE(S_ISLNK(Lstat(Root(rel)).st_mode));
    }

    // No temporary copy is left anywhere in the private area, and the
    // record of temporary files is gone with them.
    void ExpectNoTemporaries() {
        // The entry "" is the private root itself. Any name other than the seven the fixture made
        // counts as a leftover temporary copy.
        for (const char *dir : {"", "d", "e"}) {
            for (const std::string &name : List(Root(dir))) {
                EXPECT_TRUE(name == "d" || name == "e" || name == "one" || name == "two" ||
                            name == "two-b" || name == "two-c" || name == "three")
                    << "left behind: " << dir << "/" << name;
            }
        }
        // An empty lock directory means the record file was removed, because sync unlinks it when
        // no entry remains.
        EXPECT_EQ(List(area.path("lock")), std::vector<std::string>{});
    }

    TestArea area;
    TempRecord temps{area.path("lock/101.uncache")};
    RestoreContext ctx;
    CacheTable table;
};

// On success the restore returns 0 and writes nothing to standard error.
TEST_P(Stopped, RestoresContentOwnerModeTimesAndHardLinks) {
    CacheRecord *record = Collect();
    kqtest::CaptureFd capture(2);
    EXPECT_EQ(restore_stopped(ctx, record), 0);
    EXPECT_EQ(capture.text(), "");
    ExpectRestored("d/one", kqtest::Pattern(3 * 1048576 + 1, 1), 1234, 1200000000);
    ExpectRestored("two", kqtest::Pattern(5000, 2), 42, 1300000000);
    ExpectRestored("three", "", 7, 1400000000);
    // All three names must share one inode again, not be three separate copies.
    struct stat a = Lstat(Root("two")), b = Lstat(Root("d/two-b")), c = Lstat(Root("e/two-c"));
    EXPECT_EQ(a.st_nlink, 3u);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_ino, c.st_ino);
    EXPECT_EQ(Lstat(Root("d/one")).st_gid, 5678u);
    // Every file, the hard-linked one included, must be marked restored in the record.
    for (const CachedFile &f : record->files) EXPECT_EQ(f.state, kFileRestored);
    ExpectNoTemporaries();
}

// All five names must still be links, even "d/one", whose copy came before the failing one. So no
// file may be swapped in while a later copy can still fail.
TEST_P(Stopped, FailedCopyKeepsEveryLinkAndRemovesTheCopies) {
    CacheRecord *record = Collect();
    // The cache copy of the last file vanishes after the walk.
    const CachedFile &last = record->files.back();
    // The cache copy's path is the template's cache directory plus the file's cache_path. Removing
    // it makes the copy fail with ENOENT.
    ASSERT_EQ(unlink((area.path("template/kqcaches/c1") + last.cache_path).c_str()), 0);
    kqtest::CaptureFd capture(2);
    EXPECT_EQ(restore_stopped(ctx, record), 1);
    std::string err = capture.text();
    EXPECT_NE(
        err.find(": No such file or directory\nFailed to create regular file " + last.paths[0]),
        std::string::npos)
        << err;
    EXPECT_NE(err.find("Possible quota exceeded! Aborting...\nFailed to detach from cache c1!\n"),
              std::string::npos)
        << err;
    for (const char *rel : {"d/one", "two", "d/two-b", "e/two-c", "three"}) ExpectLink(rel);
    ExpectNoTemporaries();
}

// Unlike a failed copy, a failed swap leaves the swaps made before it in place. The files after it
// stay links.
TEST_P(Stopped, ChangedEntryIsNeverReplacedAndEarlierFilesStayRestored) {
    CacheRecord *record = Collect();
    // After the walk, the second file's magic link is replaced by the
    // container's own file (another inode) at the same path.
    const CachedFile &second = record->files[1];
    // The walk recorded the link's inode. The new file at that path has another inode, which the
    // restore must notice.
    ASSERT_EQ(unlink(second.paths[0].c_str()), 0);
    kqtest::WriteFile(second.paths[0], "mine");
    // Owner 99 lets the test see that the container's file was neither replaced nor chowned.
    ASSERT_EQ(chown(second.paths[0].c_str(), 99, 99), 0);
    kqtest::CaptureFd capture(2);
    EXPECT_EQ(restore_stopped(ctx, record), 1);
    std::string err = capture.text();
    EXPECT_NE(err.find(second.paths[0] + ": Stale file handle\nReally BAD: unable to rename "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Failed to detach from cache c1!\n"), std::string::npos) << err;
    EXPECT_EQ(record->files[0].state, kFileRestored);
    EXPECT_TRUE(S_ISREG(Lstat(record->files[0].paths[0]).st_mode));
    EXPECT_EQ(kqtest::ReadFile(second.paths[0]), "mine");
    EXPECT_EQ(Lstat(second.paths[0]).st_uid, 99u) << "the container's file kept its owner";
    // The walk order decides which file is third, so a third file is checked only when one exists.
    if (record->files.size() > 2) {
        for (const std::string &p : record->files[2].paths)
            EXPECT_TRUE(S_ISLNK(Lstat(p).st_mode)) << p;
    }
    ExpectNoTemporaries();
}

// Here the file with three names has its first name replaced by the container's own file. Its swap
// must fail before the other two names are linked, and no record or temporary may remain.
TEST_P(Stopped, FailedSwapOfAHardLinkedFileLeavesItsNamesAndNoRecord) {
    CacheRecord *record = Collect();
    // The first name of the file with three names is now the container's
    // own file: its swap fails before its further names are linked.
    CachedFile *linked = nullptr;
    for (CachedFile &f : record->files) {
        // Only "two" has three names (two, d/two-b, e/two-c).
        if (f.paths.size() == 3) linked = &f;
    }
    ASSERT_NE(linked, nullptr);
    ASSERT_EQ(unlink(linked->paths[0].c_str()), 0);
    kqtest::WriteFile(linked->paths[0], "mine");
    kqtest::CaptureFd capture(2);
    EXPECT_EQ(restore_stopped(ctx, record), 1);
    EXPECT_EQ(kqtest::ReadFile(linked->paths[0]), "mine");
    for (size_t i = 1; i < linked->paths.size(); i++) {
        EXPECT_TRUE(S_ISLNK(Lstat(linked->paths[i]).st_mode)) << linked->paths[i];
    }
    ExpectNoTemporaries();
}

// Here "d" is moved away and replaced by a symlink to a directory outside the private root. The
// restore must fail without touching outside/one or creating a temporary there.
TEST_P(Stopped, DirectorySwappedForALinkIsNotFollowed) {
    CacheRecord *record = Collect();
    // The directory holding a file becomes a link to a directory outside
    // the container that holds a magic link of the same name.
    std::filesystem::create_directories(area.path("outside"));
    ASSERT_EQ(symlink("////kqcaches/c1/one", area.path("outside/one").c_str()), 0);
    std::filesystem::rename(Root("d"), area.path("moved-d"));
    ASSERT_EQ(symlink(area.path("outside").c_str(), Root("d").c_str()), 0);
    kqtest::CaptureFd capture(2);
    EXPECT_EQ(restore_stopped(ctx, record), 1);
    EXPECT_TRUE(S_ISLNK(Lstat(area.path("outside/one")).st_mode));
    // "one" must be the only entry in "outside"; a temporary copy made through the link would be a
    // second one.
    EXPECT_EQ(List(area.path("outside")), std::vector<std::string>{"one"});
}

TEST_P(Stopped, NameWithoutRoomForTheSuffixFailsOnTheTemporaryName) {
    // 250 characters and the six of a temporary name exceed a name's 255.
    const std::string long_rel = "d/" + std::string(250, 'n');
    // This is a separate link to the cache copy of "two", not a hard link of it, so the walk finds
    // 4 files.
    area.link(long_rel, "////kqcaches/c1/two", 42, 43);
    CacheRecord *record = Collect(4);
    kqtest::CaptureFd capture(2);
    EXPECT_EQ(restore_stopped(ctx, record), 1);
    const CachedFile *failed = nullptr;
    for (const CachedFile &f : record->files) {
        if (f.paths[0] == Root(long_rel)) failed = &f;
    }
    ASSERT_NE(failed, nullptr);
    // The files copied before it are removed again.
    std::string err = capture.text();
    EXPECT_NE(err.find("Failed to create temporary name for " + Root(long_rel) +
                       ". Aborting...\nFailed to detach from cache c1!\n"),
              std::string::npos)
        << err;
    // A naming failure must not be reported as a possible quota problem, which is the message a
    // failed copy gives.
    EXPECT_EQ(err.find("quota"), std::string::npos) << err;
    for (const char *rel : {"d/one", "two", "d/two-b", "e/two-c", "three"}) ExpectLink(rel);
    ExpectLink(long_rel);
    // "d" must hold exactly three entries: one, two-b and the long name.
    EXPECT_EQ(List(Root("d")).size(), 3u) << "no temporary copy in d";
    EXPECT_EQ(List(area.path("lock")), std::vector<std::string>{});
}

TEST_P(Stopped, WithoutARecordNoTemporaryFileIsLeft) {
    CacheRecord *record = Collect();
    // The record lives in a directory that does not exist, so the first add fails with ENOENT.
    TempRecord unwritable(area.path("no-such-dir/101.uncache"));
    ctx.temps = &unwritable;
    kqtest::CaptureFd capture(2);
    EXPECT_EQ(restore_stopped(ctx, record), 1);
    std::string err = capture.text();
    // Position 0 means the record failure is the first thing printed: no copy was attempted before
    // the entry could be recorded.
    EXPECT_EQ(err.find(area.path("no-such-dir/101.uncache") +
                       ": No such file or directory\nFailed to record temporary file " +
                       record->files[0].paths[0]),
              0u)
        << err;
    EXPECT_NE(err.find(" of Container 101. Aborting...\nFailed to detach from cache c1!\n"),
              std::string::npos)
        << err;
    for (const char *rel : {"d/one", "two", "d/two-b", "e/two-c", "three"}) ExpectLink(rel);
    ExpectNoTemporaries();
}

TEST_P(Stopped, MoreFilesThanOneNamingBatch) {
    // Two full batches plus three more, so the restore crosses two batch boundaries and ends on a
    // partial batch.
    const size_t files = kNameBatch * 2 + 3;
    for (size_t i = 0; i < files; i++) {
        std::string rel = "many/f" + std::to_string(i);
        area.cache_file("c2", rel, "content " + std::to_string(i));
        // Passing no owner or time lets the area fill in its own values; this test checks only
        // content and type.
        area.link(rel, "////kqcaches/c2/" + rel);
    }
    table.add("c2");
    CollectContext c;
    c.ctid = 101;
    c.private_root = ctx.private_root;
    c.root_fd = ctx.root_fd;
    {
        kqtest::CaptureFd walk(2);
        ASSERT_EQ(collect_cached_files(c, &table).found, static_cast<int>(files));
    }
    kqtest::CaptureFd capture(2);
    EXPECT_EQ(restore_stopped(ctx, table.find("c2")), 0);
    EXPECT_EQ(capture.text(), "");
    std::vector<std::string> names = List(Root("many"));
    EXPECT_EQ(names.size(), files) << "no temporary copy left";
    for (size_t i = 0; i < files; i++) {
        std::string rel = "many/f" + std::to_string(i);
        ASSERT_TRUE(S_ISREG(Lstat(Root(rel)).st_mode)) << rel;
        EXPECT_EQ(kqtest::ReadFile(Root(rel)), "content " + std::to_string(i));
    }
    EXPECT_EQ(List(area.path("lock")), std::vector<std::string>{});
}

// The test names end in /Unnamed for true and /Named for false.
INSTANTIATE_TEST_SUITE_P(TemporaryFiles, Stopped, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Unnamed" : "Named";
                         });

}  // namespace
