// Opening below a tree's root never follows a link the tree holds, and a
// regular-file open never opens anything else; with and without openat2.
#include "support/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/fd.h"
#include "testing/test_util.h"

namespace {

using kqtest::TempDir;
using kqtest::WriteFile;

// Every test runs twice: once with openat2 and once with the component-by-component descent, so
// both ways must refuse the same entries.
class OpenBeneathTest : public ::testing::TestWithParam<bool> {
 protected:
    void SetUp() override {
        // Set before the tree and the root are opened, so every call in the test uses the chosen
        // way; TearDown restores the default so that later tests in the process do not inherit the
        // descent.
        set_openat2_use(GetParam());
        // root/ holds the tree; outside/ is what links try to reach.
        ASSERT_EQ(mkdir((dir_ / "root").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ / "root/etc").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir_ / "outside").c_str(), 0755), 0);
        WriteFile(dir_ / "root/etc/passwd", "inside");
        WriteFile(dir_ / "outside/passwd", "outside");
        // "abs" points out of the root by an absolute path and "rel" by a relative path that
        // climbs with "..".
        ASSERT_EQ(symlink((dir_ / "outside").c_str(), (dir_ / "root/abs").c_str()), 0);
        ASSERT_EQ(symlink("../outside", (dir_ / "root/rel").c_str()), 0);
        // "etc/link" and "etcdir" point to entries inside the tree, yet they must be refused too:
        // any symbolic link is refused, not only one that escapes.
        ASSERT_EQ(symlink("etc/passwd", (dir_ / "root/etc/link").c_str()), 0);
        ASSERT_EQ(symlink("etc", (dir_ / "root/etcdir").c_str()), 0);
        // A FIFO would block a plain read-only open; open_regular_beneath must return EINVAL
        // instead of hanging.
        ASSERT_EQ(mkfifo((dir_ / "root/etc/fifo").c_str(), 0644), 0);
        // Only the root's own host path is followed as it stands; everything below it goes through
        // the *_beneath calls.
        root_.reset(open_tree_root((dir_ / "root").c_str()));
        ASSERT_TRUE(root_.valid());
    }
    void TearDown() override { set_openat2_use(true); }

    TempDir dir_;
    UniqueFd root_;
};

TEST_P(OpenBeneathTest, RegularFilesOnlyWithoutFollowingLinks) {
    struct Case {
        const char *rel;
        int err;  // 0: opens and reads "inside"
    };
    // Leading and doubled slashes are ignored, so all three spellings reach root/etc/passwd.
    const Case cases[] = {
        {"/etc/passwd", 0},      {"etc/passwd", 0},       {"//etc//passwd", 0},
        {"/abs/passwd", ELOOP},  {"/rel/passwd", ELOOP},  {"/etcdir/passwd", ELOOP},
        {"/etc/link", ELOOP},    {"/etc/fifo", EINVAL},   {"/etc", EINVAL},
        {"/etc/missing", ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rel);
        struct stat st;
        errno = 0;
        UniqueFd fd(open_regular_beneath(root_.get(), c.rel, &st));
        if (c.err == 0) {
            ASSERT_TRUE(fd.valid()) << strerror(errno);
            char buf[16] = {};
            // Six bytes spelling "inside" prove that the file inside the tree was opened, not
            // outside/passwd.
            EXPECT_EQ(read(fd.get(), buf, sizeof buf - 1), 6);
            EXPECT_STREQ(buf, "inside");
            EXPECT_TRUE(S_ISREG(st.st_mode));
        } else {
            EXPECT_FALSE(fd.valid());
            // A symbolic link on the way may be refused as "not a directory".
            if (c.err == ELOOP) {
                // Which of the two codes a link on the way gives depends on whether openat2 or the
                // descent met it.
                EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << strerror(errno);
            } else {
                EXPECT_EQ(errno, c.err) << strerror(errno);
            }
        }
    }
}

TEST_P(OpenBeneathTest, DirectoriesBeneathTheRootOnly) {
    UniqueFd etc(open_beneath(root_.get(), "/etc", O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(etc.valid());
    UniqueFd self(open_beneath(root_.get(), "", O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(self.valid());
    // The link targets are directories inside the tree or outside it, and ".." or "/etc/../.."
    // would climb above the root; each must fail even with O_DIRECTORY requested.
    for (const char *rel : {"/abs", "/rel", "/etcdir", "..", "/etc/../..", "etc/link"}) {
        SCOPED_TRACE(rel);
        UniqueFd fd(open_beneath(root_.get(), rel, O_RDONLY | O_DIRECTORY));
        EXPECT_FALSE(fd.valid());
    }
}

INSTANTIATE_TEST_SUITE_P(Openat2, OpenBeneathTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // Names the two instances so that a failure shows which way of
                             // opening it came from.
                             return info.param ? std::string("Openat2") : std::string("ByHand");
                         });

}  // namespace
