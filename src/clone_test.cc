/*
 * Tests clone_tree() on a scratch tree owned by root. The fixture builds a source directory
 * holding files, hard links, symbolic links, a FIFO, an indexed directory and a lock file. Each
 * test sets clone_mode and the two UUID globals, runs clone_tree() and checks the result by inode,
 * link target, content, mode and times. TearDown puts the globals and the index state back, so
 * each test starts with mode 0 and no UUIDs. The cases cover moving cache references to another
 * UUID, a plain copy, a destination inside the source, the in-place mode with its force bit, and
 * refused or fatal failures.
 */
#include "src/clone.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/kqctl/testing_host.h"
#include "src/dirindex.h"
#include "testing/test_util.h"

namespace {

using kqtest::ReadFile;
using kqtest::TempDir;

// Three distinct UUID strings of equal length; kTo must match kFrom's length for links to be
// re-written, and kElse names a cache that no test moves.
const std::string kFrom = "0c0ffee0-1111-2222-3333-444455556666";
const std::string kTo = "0c0ffee0-9999-8888-7777-666655554444";
const std::string kElse = "0c0ffee0-5555-5555-5555-555555555555";

// The reference a cache link or shortcut holds; `rel` begins with "/", so Cache(kFrom, "/s") is
// "////vc/" + kFrom + "/___/s".
std::string Cache(const std::string &uuid, const std::string &rel) {
    return "////vc/" + uuid + "/___" + rel;
}

struct stat Lstat(const std::string &path) {
    // Zeroed so that a failed lstat, reported without stopping the test, returns zeroes rather
    // than stack garbage.
    struct stat st;
    memset(&st, 0, sizeof st);
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

std::string Target(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "<none>" : std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> IndexLinks(const std::string &path) {
    std::vector<std::string> out;
    // Each string is an entry's link string, "/" and its name; a failed read returns the single
    // string "<unreadable>", so the comparison shows it.
    char **links = read_dirindex_links(path.c_str());
    if (links == nullptr) return {"<unreadable>"};
    for (char **p = links; *p != nullptr; p++) out.push_back(*p);
    free_dirindex_links(links);
    return out;
}

void SetTimes(const std::string &path, time_t t) {
    // Access time t and modification time t + 1 on the entry itself, never a link's target; Write
    // uses 1000000000, so the copies must show mtime 1000000001.
    struct timespec times[2] = {{t, 0}, {t + 1, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW)) << path;
}

class CloneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Entries are given to uid 1234 and the copies must keep owners, which needs root.
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: the copied entries belong to other owners";
        }
        // Level 0 with no log file: the library's reports stay quiet.
        debug_init(0, nullptr, nullptr);
        src_ = dir_ / "src";
        // clone_tree() must create the missing "made" directory itself.
        dst_ = dir_ / "made/dst";  // its parent is missing
        ASSERT_EQ(0, mkdir(src_.c_str(), 0755));
    }
    void TearDown() override {
        // The clone settings and the index state are process-wide, so each test leaves them at
        // their defaults.
        clone_mode = 0;
        clone_src_uuid = nullptr;
        clone_dst_uuid = nullptr;
        dirindex_reset();
    }

    void Write(const std::string &rel, const std::string &data, mode_t mode, uid_t uid = 0) {
        std::string path = src_ + "/" + rel;
        // chmod follows chown, which may clear set-ID bits, so the mode ends exactly as given; the
        // times are set last, after the write that changed them.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << data;
        ASSERT_EQ(0, chown(path.c_str(), uid, uid));
        ASSERT_EQ(0, chmod(path.c_str(), mode));
        SetTimes(path, 1000000000);
    }
    // The indexed directory src/rel listing "e" with `link`, and a real file.
    void Indexed(const std::string &rel, const std::string &link) {
        // An indexed directory is marked by the set-user-ID bit, given last, after its entries are
        // made.
        std::string dir = src_ + "/" + rel;
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        // The index is built in the shared state, so it is reset before the entry is added and
        // again after the write.
        dirindex_reset();
        // Type 8 is a regular file; inode 5 and the one-byte name "e" make a single entry whose
        // link joins with "/e".
        dirindex_add(8, 5, "e", 1, link.c_str(), link.size());
        int fd = open((dir + "/._kqlnk_.").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, dirindex_write(fd));
        close(fd);
        dirindex_reset();
        Write(rel + "/real", "real", 0644);
        ASSERT_EQ(0, chmod(dir.c_str(), 04755));
    }
    // The tree of the clone tests.
    void MakeTree() {
        // f1 has owner 1234 and a second name, a/f2. s is a sticky regular file whose content is a
        // kFrom cache reference, with a second name, a/s2. m and o link into the kFrom and kElse
        // caches, and p is a relative link.
        Write("f1", "file one", 0640, 1234);
        std::filesystem::create_directories(src_ + "/a");
        ASSERT_EQ(0, link((src_ + "/f1").c_str(), (src_ + "/a/f2").c_str()));
        Write("s", Cache(kFrom, "/s"), 01644, 1234);
        ASSERT_EQ(0, link((src_ + "/s").c_str(), (src_ + "/a/s2").c_str()));
        ASSERT_EQ(0, symlink(Cache(kFrom, "/m").c_str(), (src_ + "/m").c_str()));
        ASSERT_EQ(0, symlink(Cache(kElse, "/o").c_str(), (src_ + "/o").c_str()));
        ASSERT_EQ(0, symlink("f1", (src_ + "/p").c_str()));
        // The link itself gets time 1100000000, so copying it must keep its own mtime.
        SetTimes(src_ + "/m", 1100000000);
        ASSERT_EQ(0, mkfifo((src_ + "/fifo").c_str(), 0600));
        Indexed("ix", Cache(kFrom, "/ix"));
        Write(".lck", "lock", 0600);
        ASSERT_EQ(0, chmod((src_ + "/a").c_str(), 0750));
        // a is timed last, because linking f2 and s2 into it changed its mtime.
        SetTimes(src_ + "/a", 1200000000);
    }

    // The paths below the source, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        // Full paths, sorted, so two listings compare equal whatever order the iterator walks in.
        for (const auto &e : std::filesystem::recursive_directory_iterator(src_)) {
            names.push_back(e.path().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    kqsim::test::TestingHost host_;  // the simulated lchmod and lutime
    TempDir dir_;
    std::string src_;
    std::string dst_;
};

TEST_F(CloneTest, CopiesATreeMovingCacheLinks) {
    MakeTree();
    clone_mode = CLONE_SKIP_LCK;
    clone_src_uuid = kFrom.c_str();
    clone_dst_uuid = kTo.c_str();
    // Succeeds even though the destination's parent did not exist.
    ASSERT_EQ(0, clone_tree(src_.c_str(), dst_.c_str()));

    // Regular files are the source's files, hard links kept.
    EXPECT_EQ(Lstat(src_ + "/f1").st_ino, Lstat(dst_ + "/f1").st_ino);
    // An ordinary hard link stays one inode: the copy links to the source's file.
    EXPECT_EQ(Lstat(src_ + "/f1").st_ino, Lstat(dst_ + "/a/f2").st_ino);
    EXPECT_EQ(Lstat(src_ + "/ix/real").st_ino, Lstat(dst_ + "/ix/real").st_ino);
    // The shortcut is a new file naming the destination's cache, with the
    // source's owner, mode and times; its second name links to it.
    struct stat s = Lstat(dst_ + "/s");
    // The shortcut's content had to change, so it is a new file, and a/s2 below is a link to that
    // new file, not to the source's.
    EXPECT_NE(Lstat(src_ + "/s").st_ino, s.st_ino);
    EXPECT_EQ(s.st_ino, Lstat(dst_ + "/a/s2").st_ino);
    EXPECT_EQ(Cache(kTo, "/s"), ReadFile(dst_ + "/s"));
    EXPECT_EQ(Cache(kFrom, "/s"), ReadFile(src_ + "/s"));
    // Type, sticky bit and permissions together: 0100000 regular file + 01644.
    EXPECT_EQ(0101644u, s.st_mode);
    EXPECT_EQ(1234u, s.st_uid);
    EXPECT_EQ(1000000001, s.st_mtime);
    // Links: the source's cache link moved, others as they were.
    EXPECT_EQ(Cache(kTo, "/m"), Target(dst_ + "/m"));
    // The link's own mtime, t + 1 from SetTimes.
    EXPECT_EQ(1100000001, Lstat(dst_ + "/m").st_mtime);
    EXPECT_EQ(Cache(kFrom, "/m"), Target(src_ + "/m"));
    EXPECT_EQ(Cache(kElse, "/o"), Target(dst_ + "/o"));
    EXPECT_EQ("f1", Target(dst_ + "/p"));
    EXPECT_TRUE(S_ISFIFO(Lstat(dst_ + "/fifo").st_mode));
    EXPECT_EQ(0600u, Lstat(dst_ + "/fifo").st_mode & 07777);
    // The index is re-written, its directory marked like the source's.
    EXPECT_EQ(IndexLinks(dst_ + "/ix/._kqlnk_."), std::vector<std::string>{Cache(kTo, "/ix/e")});
    EXPECT_EQ(IndexLinks(src_ + "/ix/._kqlnk_."), std::vector<std::string>{Cache(kFrom, "/ix/e")});
    EXPECT_EQ(04755u, Lstat(dst_ + "/ix").st_mode & 07777);
    EXPECT_EQ(0750u, Lstat(dst_ + "/a").st_mode & 07777);
    EXPECT_EQ(1200000001, Lstat(dst_ + "/a").st_mtime);
    // CLONE_SKIP_LCK keeps ".lck" out of the copy.
    EXPECT_NE(0, access((dst_ + "/.lck").c_str(), F_OK));
}

TEST_F(CloneTest, WithoutUuidsLinksAndIndexesAreCopiedAsTheyAre) {
    MakeTree();
    // Mode 0 and no UUIDs: shortcuts stay hard links, links and the index are copied byte for
    // byte, and the lock file is kept.
    ASSERT_EQ(0, clone_tree(src_.c_str(), dst_.c_str()));
    EXPECT_EQ(Lstat(src_ + "/s").st_ino, Lstat(dst_ + "/s").st_ino);  // hard-linked
    EXPECT_EQ(Cache(kFrom, "/m"), Target(dst_ + "/m"));
    EXPECT_EQ(ReadFile(src_ + "/ix/._kqlnk_."), ReadFile(dst_ + "/ix/._kqlnk_."));
    EXPECT_EQ(0, access((dst_ + "/.lck").c_str(), F_OK));
}

TEST_F(CloneTest, NeverLeavesTheTrees) {
    std::string outside = dir_ / "outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    Write("inside/file", "f", 0644);
    // Two links leave the tree, one at the top and one inside; both must be copied as links, never
    // followed.
    ASSERT_EQ(0, symlink(outside.c_str(), (src_ + "/out").c_str()));
    ASSERT_EQ(0, symlink(outside.c_str(), (src_ + "/inside/out").c_str()));
    // The destination lies inside the source: it is not copied into itself.
    std::string inner = src_ + "/inside/copy";
    ASSERT_EQ(0, clone_tree(src_.c_str(), inner.c_str()));
    EXPECT_EQ(outside, Target(inner + "/out"));
    EXPECT_EQ(Lstat(src_ + "/inside/file").st_ino, Lstat(inner + "/inside/file").st_ino);
    // The destination was not copied into itself.
    EXPECT_NE(0, access((inner + "/inside/copy").c_str(), F_OK));
    // Nothing was written through the links.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
}

TEST_F(CloneTest, RewritesLinksInPlace) {
    MakeTree();
    // The inode and the listing are taken first, to prove later that files were changed in place,
    // not replaced.
    ino_t f1 = Lstat(src_ + "/f1").st_ino;
    std::vector<std::string> names = Names();
    clone_mode = CLONE_IN_PLACE;
    clone_src_uuid = kFrom.c_str();
    clone_dst_uuid = kTo.c_str();
    ASSERT_EQ(0, clone_tree(src_.c_str(), dst_.c_str()));
    // The in-place mode writes into the source and never creates the destination.
    EXPECT_NE(0, access(dst_.c_str(), F_OK));  // no copy made
    EXPECT_EQ(Cache(kTo, "/s"), ReadFile(src_ + "/s"));
    EXPECT_EQ(Lstat(src_ + "/s").st_ino, Lstat(src_ + "/a/s2").st_ino);
    EXPECT_EQ(0101644u, Lstat(src_ + "/s").st_mode);
    EXPECT_EQ(1234u, Lstat(src_ + "/s").st_uid);
    EXPECT_EQ(Cache(kTo, "/m"), Target(src_ + "/m"));
    EXPECT_EQ(Cache(kElse, "/o"), Target(src_ + "/o"));
    EXPECT_EQ(IndexLinks(src_ + "/ix/._kqlnk_."), std::vector<std::string>{Cache(kTo, "/ix/e")});
    EXPECT_EQ(f1, Lstat(src_ + "/f1").st_ino);
    EXPECT_EQ(names, Names());  // nothing left behind under a temporary name

    // The force bit turns the in-place mode back into a copy.
    clone_mode = CLONE_IN_PLACE | CLONE_FORCE_COPY;
    // The destination still does not exist, so this run makes it, with f1 hard-linked to the
    // source's.
    ASSERT_EQ(0, clone_tree(src_.c_str(), dst_.c_str()));
    EXPECT_EQ(f1, Lstat(dst_ + "/f1").st_ino);
}

TEST_F(CloneTest, RefusedAndFatalFailures) {
    MakeTree();
    clone_src_uuid = kFrom.c_str();
    // "short" differs in length from kFrom, so the clone is refused before anything is made.
    clone_dst_uuid = "short";
    EXPECT_EQ(-1, clone_tree(src_.c_str(), dst_.c_str()));
    EXPECT_NE(0, access(dst_.c_str(), F_OK));
    clone_src_uuid = clone_dst_uuid = nullptr;
    EXPECT_EQ(-1, clone_tree((dir_ / "missing").c_str(), dst_.c_str()));

    // An entry that can't be made ends the process.
    std::filesystem::create_directories(dst_);
    // The file already at dst_/f1 makes creating the entry fail with EEXIST, and clone_tree() then
    // exits with status 1 through error().
    std::ofstream(dst_ + "/f1") << "in the way";
    EXPECT_EXIT(clone_tree(src_.c_str(), dst_.c_str()), ::testing::ExitedWithCode(1),
                "Error: Error during processing '" + src_ + "/f1': File exists\n");
}

}  // namespace
