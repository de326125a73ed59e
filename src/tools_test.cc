/*
 * Tests the tool wrappers against shell scripts written into a scratch directory, so command lines
 * and output parsing are checked without the platform tools. The fixture saves PATH and restores
 * it after each test, along with the quota command and the exported settings, because the tests
 * redirect them. Quota output and the config_path line are staged in files that the scripts print.
 * One test mounts inside a private mount namespace to exercise the mount check.
 */
#include "src/tools.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "src/magic.h"
#include "testing/test_util.h"

namespace {

using kqtest::TempDir;

class ToolsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        debug_init(0, nullptr, nullptr);
        const char *path = getenv("PATH");
        saved_path_ = path != nullptr ? path : "";
    }
    void TearDown() override {
        // quota_command points into a string that dies with its test, so it is reset. Clearing the
        // settings leaves the module's own owner pointers, which the next load still frees.
        quota_command = "/usr/sbin/kqquota";
        setenv("PATH", saved_path_.c_str(), 1);
        ostemplate_prefix = nullptr;
        kqpackages_array = nullptr;
    }

    // An executable shell script `name` in the scratch directory.
    std::string Script(const std::string &name, const std::string &body) {
        std::string path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\n" << body;
        chmod(path.c_str(), 0755);
        return path;
    }

    TempDir dir_;
    std::string saved_path_;
};

TEST_F(ToolsTest, QuotaInodesUsed) {
    struct Case {
        const char *what;
        const char *output;
        int expected;
    };
    const Case cases[] = {
        {"both lines", "  100 200 300\n  42 1000 2000\n", 42},
        {"hexadecimal", "1 2 3\n0x10 2 3\n", 16},
        {"no block line", "", -1},
        {"bad block line", "blocks: many\n1 2 3\n", -1},
        {"no inode line", "1 2 3\n", -2},
        {"short inode line", "1 2 3\n4 5\n", -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir_ / "output") << c.output;
        // The script checks its arguments and prints the prepared output.
        std::string script =
            Script("kqquota",
                   "[ \"$1 $2 $3\" = \"-b stat 101\" ] || exit 1\ncat " + (dir_ / "output") + "\n");
        // The script path replaces the quota command. The script exits 1 with no output unless
        // called as "-b stat 101", which would give -1.
        quota_command = script.c_str();
        EXPECT_EQ(c.expected, quota_inodes_used(101));
    }
    // The shell still starts for a missing command but prints nothing on standard output, so the
    // empty first line gives -1.
    quota_command = "/nonexistent/kqquota";
    EXPECT_EQ(-1, quota_inodes_used(101));
}

TEST_F(ToolsTest, LoadOstemplatePrefix) {
    struct Case {
        const char *what;
        const char *conf;
        const char *line;  // what "kqpkg info -q OSTEMPLATE config_path" prints
        const char *expected;
    };
    const Case cases[] = {
        {"found", "OSTEMPLATE=\"centos-5-x86_64\"\n", "/kq/template/centos/5/x86_64/config\n",
         "centos/5/x86_64"},
        {"slashes after the root", "OSTEMPLATE=\"c\"\n", "/kq/template///os/1/a/conf\n", "os/1/a"},
        {"prefix reaching the end", "OSTEMPLATE=\"c\"\n", "/kq/template/centos/5/x86_64\n",
         nullptr},
        {"shortest prefix", "OSTEMPLATE=\"c\"\n", "/kq/template/a/b/c/config\n", "a/b/c"},
        {"prefix too short", "OSTEMPLATE=\"c\"\n", "/kq/template/a//b/config\n", nullptr},
        {"other root", "OSTEMPLATE=\"c\"\n", "/srv/tmpl/centos/5/x86_64/config\n", nullptr},
        {"no line", "OSTEMPLATE=\"c\"\n", "", nullptr},
        {"no OSTEMPLATE", "VE_ROOT=\"/x\"\n", "/kq/template/centos/5/x86_64/config\n", nullptr},
        {"shell text refused", "OSTEMPLATE=\"c;touch x\"\n",
         "/kq/template/centos/5/x86_64/config\n", nullptr},
    };
    std::filesystem::create_directories(dir_ / "bin");
    // The scratch bin directory comes first in PATH, so the unqualified "kqpkg" run by
    // load_ostemplate_prefix finds the script.
    setenv("PATH", (dir_.path() + "/bin:" + saved_path_).c_str(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir_ / "line") << c.line;
        // $3 is the OSTEMPLATE value and is not checked; the script prints the line staged for the
        // case.
        Script("bin/kqpkg", "[ \"$1 $2 $4\" = \"info -q config_path\" ] || exit 1\ncat " +
                                (dir_ / "line") + "\n");
        std::ofstream(dir_ / "ct.conf") << c.conf;
        // Cleared before each case, so a refused case can be seen to leave the setting null.
        ostemplate_prefix = nullptr;
        char *prefix = load_ostemplate_prefix((dir_ / "ct.conf").c_str());
        if (c.expected == nullptr) {
            EXPECT_EQ(nullptr, prefix);
            EXPECT_EQ(nullptr, ostemplate_prefix);
        } else {
            ASSERT_NE(nullptr, prefix);
            EXPECT_STREQ(c.expected, prefix);
            EXPECT_STREQ(c.expected, ostemplate_prefix);
            EXPECT_NE(prefix, ostemplate_prefix);  // the caller's own copy
        }
        free(prefix);
    }
}

TEST_F(ToolsTest, LoadPackageList) {
    std::ofstream(dir_ / "list") << "bash x86_64 3.2-24\n"
                                 << "  zlib\ti386   1:1.2.3\n"
                                 << "\n";
    char **array = load_package_list((dir_ / "list").c_str());
    ASSERT_NE(nullptr, array);
    EXPECT_EQ(array, kqpackages_array);
    std::vector<std::string> got;
    for (char **p = array; *p != nullptr; p++) got.push_back(*p);
    // bash has no colon in its version, so it gets three forms; zlib's "1:1.2.3" gives two. The
    // indented, tab-separated second line parses like the first, and the blank line adds nothing.
    EXPECT_EQ(got, (std::vector<std::string>{"bash_3.2-24_x86_64", "bash-3.2-24.x86_64",
                                             "bash-0:3.2-24.x86_64", "zlib_1%3a1.2.3_i386",
                                             "zlib-1:1.2.3.i386"}));
    // Loading again replaces the array (the sanitizer run sees no leak).
    std::ofstream(dir_ / "list") << "a b c\n";
    array = load_package_list((dir_ / "list").c_str());
    // Name a, architecture b and version c give the NAME_VERSION_ARCH form "a_c_b".
    EXPECT_STREQ("a_c_b", array[0]);

    std::ofstream(dir_ / "short") << "name arch\n";
    // The death test runs the call in a child process; the missing third word ends it with status
    // 1.
    EXPECT_EXIT(load_package_list((dir_ / "short").c_str()), ::testing::ExitedWithCode(1),
                "Error: Failed to read version from");
}

TEST_F(ToolsTest, NewUuidString) {
    char *a = new_uuid_string();
    char *b = new_uuid_string();
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_STRNE(a, b);
    free(a);
    free(b);
}

// A mount whose source names "kqfs:" and the path, made in a mount
// namespace of a child process (the test runs as root).
TEST_F(ToolsTest, KqfsMounted) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the mount is made in a mount namespace of its own";
    }
    std::string target = dir_ / "mnt";
    std::filesystem::create_directories(target);
    std::string private_path = dir_ / "private-area";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The new mount namespace is made recursively private so the tmpfs mount does not
        // propagate back. Its source "kqfs:" + path puts both "kqfs" and ":PATH " into the child's
        // /proc/mounts. Exit 10 means setup failed, 20 a wrong answer.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(("kqfs:" + private_path).c_str(), target.c_str(), "tmpfs", 0, nullptr) != 0) {
            _exit(10);
        }
        int mounted = kqfs_mounted(private_path.c_str());
        int other = kqfs_mounted((private_path + "x").c_str());
        // The quote makes this path refused, so the result must be 0 even though the mounted path
        // is its prefix.
        int refused = kqfs_mounted((private_path + "\" /etc/passwd \"").c_str());
        _exit(mounted == 1 && other == 0 && refused == 0 ? 0 : 20);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(0, kqfs_mounted(private_path.c_str()));  // not in this namespace
}

}  // namespace
