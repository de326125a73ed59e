/*
 * Checks that open_dir_beneath opens only real directories reached below the root and reports
 * which kind of obstacle stopped it. It also checks that open_parent_beneath splits off the last
 * component and refuses the same obstacles on the way, and that relative_below matches the root
 * only at a whole path component.
 */
#include "support/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/fd.h"
#include "testing/test_util.h"

namespace {

TEST(Beneath, OpensOnlyRealDirectoriesBelowTheRoot) {
    kqtest::TempDir dir;
    std::filesystem::create_directories(dir / "root/a/b");
    std::filesystem::create_directories(dir / "outside");
    // "up" is an absolute link leading out of the root and "rel" a relative link to a sibling
    // inside it; both are refused alike, since the refusal does not depend on where a link points.
    ASSERT_EQ(symlink((dir / "outside").c_str(), (dir / "root/a/up").c_str()), 0);
    ASSERT_EQ(symlink("b", (dir / "root/a/rel").c_str()), 0);
    kqtest::WriteFile(dir / "root/a/file", "x");
    UniqueFd root(open((dir / "root").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(root.valid());
    struct Case {
        const char *rel;
        int err;  // 0: opens
    } cases[] = {
        {"", 0},
        {"a", 0},
        {"a/b", 0},
        {"a//b/", 0},
        {"./a/./b", 0},
        {"a/up", ENOTDIR},
        {"a/rel", ENOTDIR},
        {"a/up/x", ENOTDIR},
        {"a/file", ENOTDIR},
        {"a/none", ENOENT},
        {"..", EXDEV},
        {"a/../..", EXDEV},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rel);
        // Reset so that an errno left over from earlier calls cannot satisfy the check of a
        // failing case.
        errno = 0;
        UniqueFd fd(open_dir_beneath(root.get(), c.rel));
        EXPECT_EQ(fd.valid(), c.err == 0);
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err);
        }
    }
    std::string name;
    UniqueFd parent(open_parent_beneath(root.get(), "a/b/leaf", &name));
    ASSERT_TRUE(parent.valid());
    EXPECT_EQ(name, "leaf");
    UniqueFd top(open_parent_beneath(root.get(), "leaf", &name));
    EXPECT_TRUE(top.valid());
    // A link met on the way fails the parent lookup as well, even though the leaf itself is never
    // opened.
    EXPECT_EQ(open_parent_beneath(root.get(), "a/up/leaf", &name), -1);
    // An empty path has no last component, so no parent is opened.
    EXPECT_EQ(open_parent_beneath(root.get(), "", &name), -1);

    std::string rel;
    EXPECT_EQ(relative_below("/p/root", "/p/root/a/b", &rel), 0);
    EXPECT_EQ(rel, "a/b");
    EXPECT_EQ(relative_below("/p/root", "/p/root", &rel), 0);
    EXPECT_EQ(rel, "");
    // "/p/rootx/a" begins with the text "/p/root" but not with "/p/root/", so it is not below the
    // root; only strings are compared, and no path has to exist.
    EXPECT_EQ(relative_below("/p/root", "/p/rootx/a", &rel), -1);
    EXPECT_EQ(relative_below("/p/root", "/q", &rel), -1);
}

}  // namespace
