// Native backend on a machine without the container platform: every
// request reaches the kernel, which does not know it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/kqctl.h"
#include "platform/platform.h"
#include "support/fd.h"
#include "testing/test_util.h"

namespace {

using kqtest::CommandOutput;

// Each test works in its own directory below /tmp. SetUp stops the test when that directory could
// not be made.
class NativeTest : public ::testing::Test {
 protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    kqtest::TempDir dir_{"/tmp", "kq-native"};
    std::string file_ = dir_ / "f";
};

// /tmp is an ordinary file system, so statfs succeeds with another magic and is_root becomes 0.
// For a missing path the ENOENT of statfs is passed on with -1.
TEST_F(NativeTest, OrdinaryFileSystemsAreNoContainerRoots) {
    int is_root = -1;
    ASSERT_EQ(0, platform_is_container_root("/tmp", &is_root));
    EXPECT_EQ(0, is_root);
    EXPECT_EQ(-1, platform_is_container_root((dir_ / "missing").c_str(), &is_root));
    EXPECT_EQ(ENOENT, errno);
}

// Without the platform, every ioctl wrapper fails with ENOTTY and both private system calls fail
// with ENOSYS. errno is cleared before each call, so a stale value cannot make a case pass.
TEST_F(NativeTest, RequestsReachTheKernel) {
    UniqueFd fd(platform_open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd.valid()) << strerror(errno);
    UniqueFd dir(platform_open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir.valid());
    VefsMfileRecord record = {"m", "////x", 0x81A4, 0};
    struct utimbuf times = {1, 2};
    struct Case {
        const char *what;
        std::function<int()> call;
        int err;  // what a kernel without the platform answers
    } cases[] = {
        {"set_mark", [&] { return vefs_set_mark(fd.get()); }, ENOTTY},
        {"check_mark", [&] { return vefs_check_mark(fd.get()); }, ENOTTY},
        {"cache_marked", [&] { return vefs_cache_marked(fd.get(), "////vc/x"); }, ENOTTY},
        {"replace_marked", [&] { return vefs_replace_marked(fd.get(), file_.c_str()); }, ENOTTY},
        {"create_mfile", [&] { return vefs_create_mfile(dir.get(), &record); }, ENOTTY},
        {"lchmod (509)", [&] { return platform_lchmod(file_.c_str(), 0600); }, ENOSYS},
        {"lutime (510)", [&] { return platform_lutime(file_.c_str(), &times); }, ENOSYS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(-1, c.call());
        EXPECT_EQ(c.err, errno);
    }
}

TEST_F(NativeTest, OpenAtOpensOneEntryOfADirectory) {
    UniqueFd dir(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir.valid());
    // O_EXCL makes the open fail if "f" already exists, so success shows that this call created
    // the file inside dir.
    UniqueFd fd(platform_openat(dir.get(), "f", O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd.valid()) << strerror(errno);
    EXPECT_EQ(0, access(file_.c_str(), F_OK));
    // None of these is one plain entry name, so each is refused with EINVAL.
    for (const char *name : {"", ".", "..", "../f", "f/"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(-1, platform_openat(dir.get(), name, O_RDONLY));
        EXPECT_EQ(EINVAL, errno);
    }
}

// Inspects the running test binary itself: readelf must show libkqctl.so.1 as a needed library,
// and nm must list no simulation symbol. Finding vefs_set_mark proves a symbol table is present,
// so a stripped binary cannot pass by showing nothing.
TEST_F(NativeTest, NativeProgramsCarryNoSimulation) {
    // The programs call the library; so does this test.
    char path[64];
    // The call makes the test use the library, so the binary links it the way the programs do.
    ASSERT_EQ(0, kqctl_get_env_conf_path(7, path, sizeof path));
    std::string exe = "/proc/" + std::to_string(getpid()) + "/exe";
    std::string dynamic = CommandOutput("readelf -d " + exe);
    EXPECT_NE(std::string::npos, dynamic.find("Shared library: [libkqctl.so.1]")) << dynamic;
    std::string symbols = CommandOutput("nm -C " + exe);
    ASSERT_NE(std::string::npos, symbols.find("vefs_set_mark")) << "no symbol table";
    for (const char *word : {"kqsim", "sim_resolve_fd", "sim_mounted"}) {
        EXPECT_EQ(std::string::npos, symbols.find(word)) << word;
    }
}

}  // namespace
