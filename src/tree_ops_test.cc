/*
 * Tests for the tree operations: attribute comparison, file comparison, moving an entry into the
 * lost area, renaming inside the root, creating missing directories, and removing a tree without
 * following links. The fixture builds a private area with "root/etc" under a temporary directory
 * and points the global priv_dir at it, so the functions that work relative to the area find it.
 * TearDown sets priv_dir back to null. Broken preconditions are checked with death tests that
 * expect exit code 255 and the failed condition's text.
 */
#include "src/tree_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/test_util.h"

namespace {

using kqtest::CaptureFd;
using kqtest::ReadFile;
using kqtest::TempDir;

// Uses lstat, so a symlink counts as existing whether or not its target does, and a link is never
// followed.
bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class TreeOpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        debug_init(0, nullptr, nullptr);
        area_ = dir_ / "private";
        std::filesystem::create_directories(area_ + "/root/etc");
        // priv_dir points into area_'s own buffer, so area_ must not be reassigned while a test
        // runs.
        priv_dir = area_.data();
    }
    void TearDown() override { priv_dir = nullptr; }

    void Write(const std::string &path, const std::string &data) {
        // Parent directories are created first, so a case can write into a directory that doesn't
        // exist yet. The stream truncates an existing file, which lets CompareFiles reuse "one"
        // and "two" across cases.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << data;
    }

    TempDir dir_;
    std::string area_;
};

TEST_F(TreeOpsTest, SameAttributes) {
    struct stat a;
    memset(&a, 0, sizeof a);
    // Base status: uid 1, gid 2, regular file 0644. Each case changes one thing relative to it.
    a.st_uid = 1, a.st_gid = 2, a.st_mode = S_IFREG | 0644;
    struct Case {
        const char *what;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        bool same;
    };
    // Only owner, group, permission bits and set-user-ID count. For example, 01644 against 0644
    // (sticky bit) is still the same, while 04644 against 0644 differs.
    const Case cases[] = {
        {"equal", 1, 2, S_IFREG | 0644, true},
        {"sticky bit not counted", 1, 2, S_IFREG | 01644, true},
        {"other type not counted", 1, 2, S_IFLNK | 0644, true},
        {"owner", 3, 2, S_IFREG | 0644, false},
        {"group", 1, 3, S_IFREG | 0644, false},
        {"permissions", 1, 2, S_IFREG | 0640, false},
        {"set-user-ID", 1, 2, S_IFREG | 04644, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        struct stat b = a;
        b.st_uid = c.uid, b.st_gid = c.gid, b.st_mode = c.mode;
        EXPECT_EQ(c.same, same_attributes(&a, &b));
    }
}

TEST_F(TreeOpsTest, CompareFiles) {
    // The 1024-byte block puts differences beyond the first block. "byte in the second block"
    // differs at offset 1024, and any difference, including length, gives 1.
    std::string block(1024, 'x');
    struct Case {
        const char *what;
        std::string one, two;
        int expected;
    };
    const Case cases[] = {
        {"equal over blocks", block + block + "tail", block + block + "tail", 0},
        {"empty", "", "", 0},
        {"byte in the second block", block + "a", block + "b", 1},
        {"one is longer", block, block + "more", 1},
        {"longer by a block", block, block + block, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Write(dir_ / "one", c.one);
        Write(dir_ / "two", c.two);
        EXPECT_EQ(c.expected, compare_files((dir_ / "one").c_str(), (dir_ / "two").c_str()));
    }
    // "one" still holds the last case's content. A file that can't be opened gives -1 rather than
    // 1.
    EXPECT_EQ(-1, compare_files((dir_ / "one").c_str(), (dir_ / "missing").c_str()));
    EXPECT_EXIT(compare_files(nullptr, "x"), ::testing::ExitedWithCode(255),
                "condition: name1 && name2");
}

TEST_F(TreeOpsTest, MoveItemToLost) {
    Write(area_ + "/root/etc/conf", "conf");
    // The entry "conf" of "root/etc" ends up at "lost_files/root/etc/conf", with the missing
    // directories created on the way.
    EXPECT_EQ(0, move_item_to_lost("conf", "root/etc"));
    EXPECT_EQ("conf", ReadFile(area_ + "/lost_files/root/etc/conf"));
    EXPECT_FALSE(Exists(area_ + "/root/etc/conf"));
    struct stat st;
    ASSERT_EQ(0, stat((area_ + "/lost_files/root/etc").c_str(), &st));
    // Group and other write bits are masked out, so the check holds whichever of them are set. All
    // the other permission bits must be exactly 0755.
    EXPECT_EQ(0755u, st.st_mode & 07777 & ~0022u);

    // A link on the way is not followed, and ".." is refused.
    std::string outside = dir_ / "outside";
    Write(outside + "/secret", "s");
    // "root/link" points outside the area. Moving through it fails and leaves the outside file in
    // place.
    ASSERT_EQ(0, symlink(outside.c_str(), (area_ + "/root/link").c_str()));
    EXPECT_EQ(-1, move_item_to_lost("secret", "root/link"));
    EXPECT_TRUE(Exists(outside + "/secret"));
    EXPECT_EQ(-1, move_item_to_lost("..", "root/etc"));
    EXPECT_EQ(-1, move_item_to_lost("missing", "root/etc"));
    EXPECT_EXIT(move_item_to_lost("x", nullptr), ::testing::ExitedWithCode(255),
                "condition: name && type_path");
}

TEST_F(TreeOpsTest, MoveWithinRoot) {
    Write(area_ + "/root/etc/conf.new", "new");
    // The source is a name in the destination's directory. "conf.new" in "root/etc" replaces
    // "root/etc/conf", as the failure message below also shows.
    move_within_root("/etc/conf", "conf.new");
    EXPECT_EQ("new", ReadFile(area_ + "/root/etc/conf"));
    EXPECT_FALSE(Exists(area_ + "/root/etc/conf.new"));
    EXPECT_EXIT(move_within_root("/etc/none", "missing"), ::testing::ExitedWithCode(1),
                "Error: can't move '.*/root/etc/missing' to '.*/root/etc/none': No such file");
}

TEST_F(TreeOpsTest, MakeMissingDirs) {
    std::string path = dir_ / "a/b/c/file";
    // The first call passes the length of dir_'s path, the second passes 0. Both succeed, and the
    // last component itself is never created.
    EXPECT_EQ(0, make_missing_dirs(path.c_str(), dir_.path().size()));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a/b/c"));
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(0, make_missing_dirs(path.c_str(), 0));  // existing ones are fine
    Write(dir_ / "plain", "p");
    // A regular file on the way ("plain") makes the call fail with -1.
    EXPECT_EQ(-1, make_missing_dirs((dir_ / "plain/sub/file").c_str(), 0));
}

TEST_F(TreeOpsTest, RemoveDirTreeNeverFollowsLinks) {
    std::string outside = dir_ / "outside";
    Write(outside + "/keep", "k");
    std::string tree = dir_ / "tree";
    Write(tree + "/a/b/file", "f");
    ASSERT_EQ(0, symlink(outside.c_str(), (tree + "/a/link").c_str()));
    // The link inside the tree is removed as a link. Its target's contents stay.
    EXPECT_EQ(0, remove_dir_tree(tree.c_str()));
    EXPECT_FALSE(Exists(tree));
    EXPECT_TRUE(Exists(outside + "/keep"));

    // The root itself a link: refused.
    ASSERT_EQ(0, symlink(outside.c_str(), tree.c_str()));
    CaptureFd err(2);
    // With the root itself a symlink, nothing is removed. The one diagnostic on stderr names
    // opendir and ENOTDIR.
    EXPECT_EQ(-1, remove_dir_tree(tree.c_str()));
    EXPECT_EQ("opendir(\"" + tree + "\") error: Not a directory", err.Finish());
    EXPECT_TRUE(Exists(outside + "/keep"));
}

}  // namespace
