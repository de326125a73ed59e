// Looking entries up in a private area as the container sees them, and the
// temporary reference of file-system class 1 (a plain symbolic link).
#include "pkglink/container_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace {

using kqtest::TempDir;

// Builds private/root/usr/bin/tool inside the container tree and outside/etc/secret beside it,
// next to private, so any lookup that reaches the secret has escaped.
class ContainerFilesTest : public ::testing::Test {
 protected:
    void SetUp() override {
        run_.ctid = 101;
        run_.ve_private = tmp_ / "private";
        run_.ve_root = tmp_ / "root";
        std::filesystem::create_directories(tmp_ / "private/root/usr/bin");
        std::filesystem::create_directories(tmp_ / "outside/etc");
        kqtest::WriteFile(tmp_ / "private/root/usr/bin/tool", "tool");
        kqtest::WriteFile(tmp_ / "outside/etc/secret", "secret");
    }
    TempDir tmp_;
    PkglinkRun run_;
};

TEST_F(ContainerFilesTest, LookupsStayInsideTheContainer) {
    const std::string outside = tmp_ / "outside";
    // Links the container controls, pointing out of its tree.
    ASSERT_EQ(symlink(outside.c_str(), (tmp_ / "private/root/abs").c_str()), 0);
    // Resolved plainly from private/root/usr, the three ".." steps reach tmp_ and the link would
    // point at tmp_/outside.
    ASSERT_EQ(symlink("../../../outside", (tmp_ / "private/root/usr/up").c_str()), 0);
    // A relative link that stays inside the tree, so usr/lib/tool reaches usr/bin/tool.
    ASSERT_EQ(symlink("bin", (tmp_ / "private/root/usr/lib").c_str()), 0);
    PrivateRoot root(run_);
    ASSERT_TRUE(root.valid());
    struct Case {
        std::string path;
        int result, err;
        mode_t type;
    } cases[] = {
        {"/usr/bin/tool", 0, 0, S_IFREG},
        {"/usr/lib/tool", 0, 0, S_IFREG},      // a link inside the tree is followed
        {"/usr/lib", 0, 0, S_IFLNK},           // the last one is not
        {"/abs/etc/secret", -1, ENOENT, 0},    // absolute target: resolved in the root
        {"/usr/up/etc/secret", -1, ENOENT, 0},  // ".." stops at the root
        {"/../outside/etc/secret", -1, ENOENT, 0},
        {"/missing", -1, ENOENT, 0},
        {"/" + std::string(5000, 'x'), -1, ENAMETOOLONG, 0},
    };
    for (const Case &c : cases) {
        // The trace is cut to 40 characters so the 5001-character case does not flood the failure
        // output.
        SCOPED_TRACE(c.path.substr(0, 40));
        struct stat st;
        // errno is cleared so that each failing case proves lstat_entry set it.
        errno = 0;
        EXPECT_EQ(root.lstat_entry(c.path, &st), c.result);
        if (c.result == 0) {
            EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        } else {
            EXPECT_EQ(errno, c.err);
        }
    }
}

TEST_F(ContainerFilesTest, TemporarySymlinkIsMadeAndRemoved) {
    const std::string temp = tmp_ / "private/kqpkglink-temporary.lnk";
    // A regular file left at the name proves that make_temp_reference removes an old entry before
    // creating the link.
    kqtest::WriteFile(temp, "left over by an earlier run");
    std::string replace_path;
    {
        // Standard error is captured to show that success prints nothing.
        kqtest::CaptureFd err(2);
        ASSERT_EQ(make_temp_reference(run_, "////set/pkg/usr/bin/tool", "/root/usr/bin/tool", 0644, &replace_path), 0);
        EXPECT_EQ(err.text(), "");
    }
    // The fixture takes the class 1 branch, where the replace path and the created path are the
    // same entry.
    EXPECT_EQ(replace_path, temp);
    char target[256];
    ssize_t n = readlink(temp.c_str(), target, sizeof target);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(target, static_cast<size_t>(n)), "////set/pkg/usr/bin/tool");
    remove_temp_reference(run_);
    EXPECT_FALSE(kqtest::Exists(temp));
}

TEST_F(ContainerFilesTest, TooLongAReferenceIsRefused) {
    // The reference fails the length check, so symlink is never called and errno is ENAMETOOLONG,
    // whose text ends the expected message.
    const std::string reference = "////set/pkg/" + std::string(4100, 'x');
    std::string replace_path = "unchanged";
    kqtest::CaptureFd err(2);
    EXPECT_EQ(make_temp_reference(run_, reference, "/root/f", 0644, &replace_path), -1);
    EXPECT_EQ(err.text(), "Failed to create temporary symlink " + (tmp_ / "private/kqpkglink-temporary.lnk") +
                              "\nwith content " + reference + "\nfor /root/f\nerror: File name too long\n");
    // On failure the output argument is not written.
    EXPECT_EQ(replace_path, "unchanged");
    // No entry is left behind after the failure cleanup.
    EXPECT_FALSE(kqtest::Exists(tmp_ / "private/kqpkglink-temporary.lnk"));
}

}  // namespace
