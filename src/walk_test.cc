/*
 * Tests for the tree walk. They build trees under a temporary root and walk them with Record,
 * which stores each callback's path, target, flags and inode in a Walk; the sorted records are
 * then compared with expectations. Run also checks that walk_tree leaves the working directory as
 * it found it. The cases cover entry classification, linked and indexed directories, unusable
 * indexes, stopping on a callback result, directory order, links that are never followed
 * (including a directory swapped for a link mid-walk), over-long paths, the directory observer and
 * subtree walks.
 */
#include "src/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "src/dirindex.h"
#include "src/dirindex_testing.h"
#include "src/tree_ops.h"
#include "testing/test_util.h"

namespace {

using kqtest::CaptureFd;
using kqtest::TempDir;

struct Seen {
    std::string path;
    std::string target;  // "<null>" for none
    unsigned int flags;
    ino_t ino;
    // Compares paths only, so sorting puts the records in path order whatever order readdir
    // produced.
    bool operator<(const Seen &o) const { return path < o.path; }
};

struct Walk {
    std::vector<Seen> seen;
    // Compared with the record count after the push, so 1 stops at the first call. -1 never
    // matches.
    int stop_after = -1;  // return 3 at that call
    // Called before recording; may change the tree.
    std::function<void(const char *path, unsigned int flags)> hook;
};

int Record(void *data, const char *path, const char *target, unsigned int flags,
           const struct stat *st) {
    auto *walk = static_cast<Walk *>(data);
    // The hook runs after the walk has stat'ed the entry but before any later step, so a change it
    // makes hits the walk between reporting a directory and entering it.
    if (walk->hook) walk->hook(path, flags);
    // For an index entry whose file can't be read, st_ino is 0 because the walk zeroed the status.
    walk->seen.push_back({path, target != nullptr ? target : "<null>", flags, st->st_ino});
    return static_cast<int>(walk->seen.size()) == walk->stop_after ? 3 : 0;
}

std::string Cwd() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) != nullptr ? buf : "";
}

void Write(const std::string &path, const std::string &data, mode_t mode = 0644) {
    // Unlike tree_ops_test's Write, this creates no parent directories. chmod then sets the exact
    // mode, including the sticky bit, which the stream's creation can't set.
    std::ofstream(path) << data;
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

class WalkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        debug_init(0, nullptr, nullptr);
        root_ = dir_ / "root";
        ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    }
    void TearDown() override { debug_init(0, nullptr, nullptr); }

    // Walks root_ and returns the result; the working directory must be the
    // same afterwards.
    int Run(Walk *walk) {
        std::string before = Cwd();
        int result = walk_tree(root_.c_str(), Record, walk);
        EXPECT_EQ(before, Cwd());
        return result;
    }

    // An index file in `dir` (made set-user-ID) listing `entries`:
    // name -> link string ("" for none).
    void MakeIndexed(const std::string &dir, const std::map<std::string, std::string> &entries) {
        // The helper also makes `dir` set-user-ID. Its result is asserted so that a failed write
        // stops the test.
        ASSERT_EQ(0, kqfs_test::WriteIndexed(dir, entries, 9)) << dir;
    }

    TempDir dir_;
    std::string root_;
};

TEST_F(WalkTest, EmptyAndMissingRoots) {
    Walk walk;
    EXPECT_EQ(0, Run(&walk));
    EXPECT_TRUE(walk.seen.empty());
    root_ = dir_ / "missing";
    // A missing root gives -1 and no callback at all. The empty root before it gave 0 and none
    // either.
    EXPECT_EQ(-1, Run(&walk));
    EXPECT_TRUE(walk.seen.empty());
}

TEST_F(WalkTest, ClassifiesEntries) {
    // Starts with "////", so as a sticky file's content or a link target it is a magic reference.
    const std::string cache = "////vc/0f3c2d4e-aaaa-bbbb-cccc-0123456789ab/___/etc/a";
    Write(root_ + "/shortcut", cache, 01644);
    Write(root_ + "/plain-sticky", "plain content", 01644);
    Write(root_ + "/not-sticky", cache, 0644);
    // 5004 bytes, more than a shortcut is allowed to hold. The read fails, and the file is
    // reported as a plain WALK_FILE.
    Write(root_ + "/large-sticky", "////" + std::string(5000, 'x'), 01644);
    ASSERT_EQ(0, symlink("elsewhere", (root_ + "/symlink").c_str()));
    ASSERT_EQ(0, symlink(cache.c_str(), (root_ + "/magic").c_str()));
    ASSERT_EQ(0, mkdir((root_ + "/dir").c_str(), 0755));
    ASSERT_EQ(0, mkfifo((root_ + "/fifo").c_str(), 0644));
    // The link of a linked directory, in a directory that is not marked.
    ASSERT_EQ(0, symlink("////tpl/x", (root_ + "/._kqlnk_.").c_str()));

    Walk walk;
    // Level 2, so that any extra warning would show up. Only the shortcut's read error is
    // expected, and nothing on stdout.
    kqfsutil_debug_level = 2;
    CaptureFd out(1);
    CaptureFd err(2);
    ASSERT_EQ(0, Run(&walk));
    EXPECT_EQ("", out.Finish());
    EXPECT_EQ("Error: error read shortcut'large-sticky': File too large\n", err.Finish());
    std::sort(walk.seen.begin(), walk.seen.end());
    std::vector<std::pair<std::string, std::pair<std::string, unsigned>>> got;
    for (const Seen &s : walk.seen) got.push_back({s.path, {s.target, s.flags}});
    // The root's "._kqlnk_." link is missing here because the root is not marked. "not-sticky" and
    // "plain-sticky" are plain files despite their content or mode.
    decltype(got) expected = {
        {"dir", {"<null>", WALK_DIR}},           {"fifo", {"<null>", WALK_OTHER}},
        {"large-sticky", {"<null>", WALK_FILE}}, {"magic", {cache, WALK_MAGIC_SYMLINK}},
        {"not-sticky", {"<null>", WALK_FILE}},   {"plain-sticky", {"<null>", WALK_FILE}},
        {"shortcut", {cache, WALK_SHORTCUT}},    {"symlink", {"elsewhere", WALK_SYMLINK}},
    };
    EXPECT_EQ(expected, got);
    struct stat st;
    ASSERT_EQ(0, lstat((root_ + "/shortcut").c_str(), &st));
    // The inode reported for the shortcut is the entry's own, taken without following anything.
    EXPECT_EQ(st.st_ino, std::find_if(walk.seen.begin(), walk.seen.end(), [](const Seen &s) {
                             return s.path == "shortcut";
                         })->ino);
}

TEST_F(WalkTest, MarkedDirectories) {
    // Linked: the "._kqlnk_." link and every entry carry 0x200.
    ASSERT_EQ(0, mkdir((root_ + "/linked").c_str(), 04755));
    // mkdir may not apply the set-user-ID bit, so chmod sets it explicitly.
    ASSERT_EQ(0, chmod((root_ + "/linked").c_str(), 04755));
    ASSERT_EQ(0, symlink("////tpl/pkg/linked", (root_ + "/linked/._kqlnk_.").c_str()));
    Write(root_ + "/linked/f", "f");
    // Set-user-ID alone marks nothing.
    ASSERT_EQ(0, mkdir((root_ + "/suid").c_str(), 0755));
    ASSERT_EQ(0, chmod((root_ + "/suid").c_str(), 04755));
    Write(root_ + "/suid/g", "g");
    // Indexed: real entries carry 0x100, index entries without a real twin
    // are reported with 0x140; "real" only once, "nolink" (no link) not.
    ASSERT_EQ(0, mkdir((root_ + "/ix").c_str(), 0755));
    Write(root_ + "/ix/real", "r");
    Write(root_ + "/ix/extra", "e");
    // "real" exists on disk and in the index, so it is expected once, as a real file. "extra" is
    // only on disk and still carries the indexed mark. "only" is only in the index. "nolink" has
    // no link string and is expected nowhere.
    MakeIndexed(root_ + "/ix", {{"real", "////tpl/p"}, {"only", "////tpl/p"}, {"nolink", ""}});

    Walk walk;
    ASSERT_EQ(0, Run(&walk));
    std::sort(walk.seen.begin(), walk.seen.end());
    std::vector<std::pair<std::string, std::pair<std::string, unsigned>>> got;
    for (const Seen &s : walk.seen) got.push_back({s.path, {s.target, s.flags}});
    decltype(got) expected = {
        {"ix", {"<null>", WALK_DIR}},
        {"ix/extra", {"<null>", WALK_IN_INDEXED_DIR | WALK_FILE}},
        {"ix/only", {"////tpl/p/only", WALK_IN_INDEXED_DIR | WALK_INDEXED}},
        {"ix/real", {"<null>", WALK_IN_INDEXED_DIR | WALK_FILE}},
        {"linked", {"<null>", WALK_DIR}},
        {"linked/._kqlnk_.", {"////tpl/pkg/linked", WALK_IN_LINKED_DIR | WALK_MAGIC_SYMLINK}},
        {"linked/f", {"<null>", WALK_IN_LINKED_DIR | WALK_FILE}},
        {"suid", {"<null>", WALK_DIR}},
        {"suid/g", {"<null>", WALK_FILE}},
    };
    EXPECT_EQ(expected, got);
}

TEST_F(WalkTest, IndexedRootNamesIndexEntriesWithDot) {
    MakeIndexed(root_, {{"only", "////tpl/p"}});
    Walk walk;
    ASSERT_EQ(0, Run(&walk));
    ASSERT_EQ(1u, walk.seen.size());
    // Index entries are joined onto "." while real root entries are bare names.
    EXPECT_EQ("./only", walk.seen[0].path);
    EXPECT_EQ(0u, walk.seen[0].ino);  // "/kq/template/..." is not there: zeroed status
}

TEST_F(WalkTest, UnusableIndexFailsTheWalk) {
    struct Case {
        const char *what;
        std::map<std::string, std::string> entries;  // written by the writer
        const char *garbage;                         // or these bytes
    };
    // Two index files the reader rejects: bytes that aren't an index, and a link string climbing
    // out with "..". Each fails the walk with -1 and reports no index entry.
    const Case cases[] = {
        {"bad signature", {}, "not an index"},
        {"link leaving the area", {{"x", "////tpl/../../etc"}}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string ix = root_ + "/ix";
        ASSERT_EQ(0, mkdir(ix.c_str(), 0755));
        MakeIndexed(ix, c.entries);
        if (c.garbage != nullptr) Write(ix + "/._kqlnk_.", c.garbage);
        Walk walk;
        kqfsutil_debug_level = 1;
        CaptureFd err(2);
        EXPECT_EQ(-1, Run(&walk));
        // The path is relative ("ix/...") because the walk runs inside its root.
        EXPECT_EQ("Error read dirindex 'ix/._kqlnk_.'\n", err.Finish());
        kqfsutil_debug_level = 0;
        for (const Seen &s : walk.seen) EXPECT_EQ(0u, s.flags & WALK_INDEXED) << s.path;
        // Removed so that the next case can create "ix" again.
        std::filesystem::remove_all(ix);
    }
}

TEST_F(WalkTest, CallbackResultStopsTheWalk) {
    for (const char *name : {"a", "b", "c"})
        ASSERT_EQ(0, mkdir((root_ + "/" + name).c_str(), 0755));
    Walk walk;
    walk.stop_after = 1;
    // The first callback returns 3. The walk returns 3 after one record, so neither the remaining
    // entries nor any pushed directory are visited.
    EXPECT_EQ(3, Run(&walk));
    EXPECT_EQ(1u, walk.seen.size());
}

// Each directory is visited once, and its own entries come before those of
// any directory below it.
TEST_F(WalkTest, OrderOfDirectories) {
    for (const char *d : {"a", "a/b", "a/b/c", "a/d", "e", "e/f"}) {
        ASSERT_EQ(0, mkdir((root_ + "/" + d).c_str(), 0755));
        Write(root_ + "/" + d + "/file", d);
    }
    Write(root_ + "/top", "t");
    Walk walk;
    ASSERT_EQ(0, Run(&walk));
    // Six directories, their six files, and "top" make 13 records.
    EXPECT_EQ(13u, walk.seen.size());
    std::vector<std::string> parents;
    for (const Seen &s : walk.seen) {
        size_t slash = s.path.rfind('/');
        std::string parent = slash == std::string::npos ? "" : s.path.substr(0, slash);
        if (parents.empty() || parents.back() != parent) parents.push_back(parent);
    }
    // One block per directory, in an order where a directory comes before
    // those below it.
    EXPECT_EQ(7u, parents.size());
    for (size_t i = 0; i < parents.size(); i++) {
        for (size_t j = i + 1; j < parents.size(); j++) {
            EXPECT_NE(parents[i], parents[j]);
            // An earlier block must not lie below a later one, so every directory comes before its
            // subdirectories.
            EXPECT_FALSE(parents[i].rfind(parents[j] + "/", 0) == 0)
                << parents[i] << " before " << parents[j];
        }
    }
}

TEST_F(WalkTest, LinksOutOfTheTreeAreNeverFollowed) {
    std::string outside = dir_ / "outside";
    ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
    Write(outside + "/secret", "s");
    // "out" is reported as a symlink but never entered, so no recorded path contains "secret".
    ASSERT_EQ(0, symlink(outside.c_str(), (root_ + "/out").c_str()));
    ASSERT_EQ(0, mkdir((root_ + "/sub").c_str(), 0755));
    Write(root_ + "/sub/inner", "i");

    Walk walk;
    ASSERT_EQ(0, Run(&walk));
    for (const Seen &s : walk.seen) EXPECT_EQ(std::string::npos, s.path.find("secret"));

    // A directory swapped for a link to the outside after it was reported:
    // the walk fails there instead of following the link.
    Walk swapped;
    std::string sub = root_ + "/sub";
    swapped.hook = [&](const char *path, unsigned int flags) {
        if (std::string(path) == "sub" && flags == WALK_DIR) {
            // "sub" is moved away and replaced by a link to the outside after being reported and
            // pushed. The walk then reaches the pushed path, refuses the link and returns -1.
            ASSERT_EQ(0, rename(sub.c_str(), (dir_ / "moved").c_str()));
            ASSERT_EQ(0, symlink(outside.c_str(), sub.c_str()));
        }
    };
    EXPECT_EQ(-1, Run(&swapped));
    for (const Seen &s : swapped.seen) EXPECT_EQ(std::string::npos, s.path.find("secret"));
}

TEST_F(WalkTest, PathTooLongFailsTheWalk) {
    std::string name(200, 'd');
    std::string path = root_;
    int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    // Each level adds 201 bytes, so depth k has a path of 201k - 1 bytes. Depth 20 is 4019, below
    // 4096; depth 21 is 4220. The levels are made through descriptors because the absolute path is
    // too long for mkdir.
    for (int depth = 0; depth < 22; depth++) {  // 22 * 201 bytes > 4096
        ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
        int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = sub;
    }
    close(fd);
    Walk walk;
    EXPECT_EQ(-2, Run(&walk));
    // Depths 1 to 20 are reported. Reading depth 20's directory, the walk meets the 4220-byte path
    // and stops with -2.
    EXPECT_EQ(20u, walk.seen.size());  // the paths up to 20 * 201 - 1 bytes
    // Deeper than a path can name: removed through descriptors.
    EXPECT_EQ(0, remove_dir_tree((root_ + "/" + name).c_str()));
}

// The observer sees each directory once, through its descriptor, right
// before its entries; a non-zero result of it stops the walk.
TEST_F(WalkTest, ObserverSeesEachDirectoryBeforeItsEntries) {
    for (const char *d : {"a", "a/b", "e"}) {
        ASSERT_EQ(0, mkdir((root_ + "/" + d).c_str(), 0755));
        Write(root_ + "/" + d + "/file", d);
    }
    struct Log {
        std::vector<std::string> events;
        // Compared with calls before the increment, so 1 makes the second observer call return 5.
        int stop_at = -1;  // observer call that returns 5
        int calls = 0;
    } log;
    auto entry = [](void *data, const char *path, const char *, unsigned int, const struct stat *) {
        static_cast<Log *>(data)->events.push_back(std::string("entry ") + path);
        return 0;
    };
    auto dir = [](void *data, const char *path, int fd, struct stat *st) {
        auto *l = static_cast<Log *>(data);
        struct stat by_fd;
        EXPECT_EQ(0, fstat(fd, &by_fd));
        // The status given to the observer belongs to the same directory as its descriptor.
        EXPECT_EQ(by_fd.st_ino, st->st_ino) << path;
        l->events.push_back(std::string("dir ") + path);
        return l->calls++ == l->stop_at ? 5 : 0;
    };
    ASSERT_EQ(0, walk_tree_observed(root_.c_str(), entry, dir, &log));
    // Each directory's entries follow its own observation.
    std::string current;
    std::vector<std::string> dirs;
    for (const std::string &e : log.events) {
        if (e.rfind("dir ", 0) == 0) {
            current = e.substr(4);
            dirs.push_back(current);
            continue;
        }
        std::string path = e.substr(6);
        size_t slash = path.rfind('/');
        // Every entry's parent ("." for bare names) must be the directory observed last before it.
        EXPECT_EQ(current, slash == std::string::npos ? "." : path.substr(0, slash)) << path;
    }
    // Sorted, because the order of sibling directories depends on readdir.
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(dirs, (std::vector<std::string>{".", "a", "a/b", "e"}));

    log = Log();
    log.stop_at = 1;
    EXPECT_EQ(5, walk_tree_observed(root_.c_str(), entry, dir, &log));
    // The second observation returns 5. The walk stops with 5, and no third observation happens.
    EXPECT_EQ(2, log.calls);
}

// A part of a tree walked on its own: paths relative to it, and no link
// followed to reach it.
TEST_F(WalkTest, SubtreeIsReachedWithoutLinks) {
    ASSERT_EQ(0, mkdir((root_ + "/a").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root_ + "/a/b").c_str(), 0755));
    Write(root_ + "/a/b/file", "f");
    // "link" points to "a". Walking "link" or "link/b" must fail with -1 and no callbacks, because
    // neither a final link nor one on the way is followed.
    ASSERT_EQ(0, symlink("a", (root_ + "/link").c_str()));
    int root_fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root_fd, 0);
    Walk walk;
    std::string before = Cwd();
    EXPECT_EQ(0, walk_subtree_observed(root_fd, "a", Record, nullptr, &walk));
    std::sort(walk.seen.begin(), walk.seen.end());
    ASSERT_EQ(2u, walk.seen.size());
    // Paths are relative to "a", not to root_.
    EXPECT_EQ("b", walk.seen[0].path);
    EXPECT_EQ("b/file", walk.seen[1].path);
    Walk linked;
    EXPECT_EQ(-1, walk_subtree_observed(root_fd, "link", Record, nullptr, &linked));
    EXPECT_EQ(-1, walk_subtree_observed(root_fd, "link/b", Record, nullptr, &linked));
    EXPECT_TRUE(linked.seen.empty());
    EXPECT_EQ(before, Cwd());
    close(root_fd);
}

}  // namespace
