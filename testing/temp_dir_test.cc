// The temporary directory goes with all it holds, however deep, and leaves
// what its links point to.
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/test_util.h"

namespace kqtest {
namespace {

TEST(TempDirTest, RemovesATreeDeeperThanAPathAndLeavesLinkTargets) {
    TempDir outside;
    WriteFile(outside / "kept", "outside");
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        ASSERT_FALSE(path.empty());
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        const std::string name(200, 'd');
        for (int depth = 0; depth < 30; depth++) {  // 6000 bytes of path
            ASSERT_EQ(0, mkdirat(fd, name.c_str(), 0755));
            int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            ASSERT_GE(sub, 0);
            fd = sub;
        }
        ASSERT_EQ(0, symlinkat(outside.path().c_str(), fd, "to-outside"));
        close(fd);
        ASSERT_EQ(0, symlink((outside / "kept").c_str(), (dir / "to-kept").c_str()));
    }
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ("outside", ReadFile(outside / "kept"));
}

}  // namespace
}  // namespace kqtest
