/*
 * Tests magic.cc against real temporary directories. The fixture makes a simulated host with sim/
 * and private/ and points KQSIM_HOST at it, so the simulated control library reads area layouts
 * from host_/sim/layouts. work_ holds plain files for the version-link and shortcut tests. Debug
 * output is captured from fd 2 and compared whole. TearDown clears the package-check globals,
 * because the package test points them at its own local storage.
 */
#include "src/magic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace {

using kqtest::CaptureFd;
using kqtest::Entries;
using kqtest::ReadFile;
using kqtest::TempDir;

std::string LinkTarget(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("<none>") : std::string(buf, n);
}

class MagicTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_FALSE(host_.path().empty());
        ASSERT_EQ(mkdir((host_ / "sim").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((host_ / "private").c_str(), 0755), 0);
        // Set before any fs_version_of_area() call, since the simulated library finds the layouts
        // file through this variable.
        setenv("KQSIM_HOST", host_.path().c_str(), 1);
        debug_init(0, nullptr, nullptr);
    }
    void TearDown() override {
        // The globals are reset so that a later test starts with the package check off.
        unsetenv("KQSIM_HOST");
        debug_init(0, nullptr, nullptr);
        ostemplate_prefix = nullptr;
        kqpackages_array = nullptr;
    }

    TempDir host_;
    TempDir work_;
};

// The simulated container control library takes the layout of a private
// area from the host's sim/layouts lines "PRIVATE_PATH VERSION".
TEST_F(MagicTest, FileSystemVersionOfArea) {
    struct Case {
        int layout;
        const char *in_area;  // VERSION target in the private area, or null
        const char *in_fs;    // VERSION target in its "fs" directory, or null
        int expected;
    };
    // Each case has its own area. Links are placed in the area, in fs/, in both or in neither, so
    // the test shows which directory each layout reads and how each target maps to a version.
    const Case cases[] = {
        {3, "005.004", nullptr, 4},
        {4, nullptr, "005.004", 4},
        {4, "005.004", nullptr, -3},  // layout 4 looks in fs/ only
        {3, nullptr, "005.004", -3},  // below 4 looks in the area only
        {5, nullptr, "005.003", 3},
        {-1, "005.004", nullptr, 4},  // an untold layout counts as below 4
        {3, "005.003", nullptr, 3},
        {3, "005.002", nullptr, 2},
        {3, "004.999", nullptr, 2},
        {3, "005", nullptr, 2},
        {3, "005.005", nullptr, 0},
        {3, "005.0040", nullptr, 0},  // eight bytes compared, NUL included
        {4, nullptr, "005.004.1", 0},
        {3, nullptr, nullptr, -3},
    };
    // All layout lines are gathered first and the file is written once, before any call, so every
    // area's layout is known when it is read.
    std::string layouts;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        std::string area = host_ / ("private/" + std::to_string(i));
        ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((area + "/fs").c_str(), 0755), 0);
        if (cases[i].in_area) {
            ASSERT_EQ(symlink(cases[i].in_area, (area + "/VERSION").c_str()), 0);
        }
        if (cases[i].in_fs) {
            ASSERT_EQ(symlink(cases[i].in_fs, (area + "/fs/VERSION").c_str()), 0);
        }
        // One line per area in the form "PATH LAYOUT".
        layouts += area + " " + std::to_string(cases[i].layout) + "\n";
    }
    FILE *f = fopen((host_ / "sim/layouts").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(layouts.c_str(), f);
    fclose(f);

    // Paths are rebuilt from the same index, so each call meets the area set up for its case.
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case &c = cases[i];
        SCOPED_TRACE("layout " + std::to_string(c.layout) + " area " + (c.in_area ? c.in_area : "-") +
                     " fs " + (c.in_fs ? c.in_fs : "-"));
        std::string area = host_ / ("private/" + std::to_string(i));
        EXPECT_EQ(fs_version_of_area(area.c_str()), c.expected);
    }
    EXPECT_EQ(fs_version_of_area(nullptr), -1);
}

// The area has no VERSION link and no layouts line, so the area itself is searched. readlink fails
// with ENOENT, and the warning carries that errno's text.
TEST_F(MagicTest, UnreadableVersionLinkIsAWarning) {
    std::string area = host_ / "private/7";
    ASSERT_EQ(mkdir(area.c_str(), 0755), 0);
    debug_init(2, nullptr, nullptr);
    CaptureFd err(2);
    EXPECT_EQ(fs_version_of_area(area.c_str()), -3);
    EXPECT_EQ(err.Finish(), "Error: Can't read kqfs version link '" + area + "/VERSION': " +
                                strerror(ENOENT) + "\n");
}

TEST_F(MagicTest, ReadVersionLinkKeepsToItsBuffer) {
    // A 150-character target shows both limits: 100 characters with a 101-byte buffer, and 3 with
    // a 4-byte one.
    std::string longer(150, '9');
    ASSERT_EQ(symlink(longer.c_str(), (work_ / "VERSION").c_str()), 0);
    char buf[KQFS_VERSION_MAX + 1];
    EXPECT_EQ(read_version_link(work_.path().c_str(), buf, sizeof buf), 100);
    EXPECT_EQ(std::string(buf), longer.substr(0, 100));
    // Prefilled with 'x' so that the check on "999" proves a NUL was written at index 3.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(read_version_link(work_.path().c_str(), small, sizeof small), 3);
    EXPECT_STREQ(small, "999");
    EXPECT_LT(read_version_link((work_ / "missing").c_str(), buf, sizeof buf), 0);
}

TEST_F(MagicTest, WriteVersionLinkReplacesTheLink) {
    // A temporary link left by a writer that stopped early does not block.
    ASSERT_EQ(symlink("stale", (work_ / "VERSION.bak.bak").c_str()), 0);
    write_version_link(work_.path().c_str(), "005.003");
    EXPECT_EQ(LinkTarget(work_ / "VERSION"), "005.003");
    write_version_link(work_.path().c_str(), "005.004");
    EXPECT_EQ(LinkTarget(work_ / "VERSION"), "005.004");
    // Only VERSION remains after two replacements, so no temporary link is left behind.
    EXPECT_EQ(Entries(work_.path()), std::set<std::string>{"VERSION"});

    std::string missing = work_ / "missing";
    // The directory does not exist, so symlink() fails and the process exits with status 1.
    EXPECT_EXIT(write_version_link(missing.c_str(), "005.004"), ::testing::ExitedWithCode(1),
                "Error: can't create temprorary symlink '.*/missing/VERSION.bak.bak'");
    // A directory in the way of the rename: the temporary link is removed.
    std::string blocked = work_ / "blocked";
    // VERSION is made a non-empty directory, so renaming the temporary symlink over it fails.
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((blocked + "/VERSION").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((blocked + "/VERSION/x").c_str(), 0755), 0);
    EXPECT_EXIT(write_version_link(blocked.c_str(), "005.004"), ::testing::ExitedWithCode(1),
                "Error: can't rename symlink '.*/VERSION.bak.bak' to '.*/VERSION'");
    // After the failed rename only the blocking directory remains, which shows the temporary link
    // was removed.
    EXPECT_EQ(Entries(blocked), std::set<std::string>{"VERSION"});
}

TEST_F(MagicTest, WriteShortcut) {
    std::string path = work_ / "bash";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("old content", f);
    fclose(f);

    struct stat status;
    memset(&status, 0, sizeof status);
    status.st_mode = S_IFREG | 01755;
    // Only root can give a file to other ids, so root uses arbitrary ones to prove fchown() ran.
    // Other users pass their own ids, which fchown() accepts.
    status.st_uid = getuid() == 0 ? 1234 : getuid();
    status.st_gid = getuid() == 0 ? 5678 : getgid();
    // Whole seconds are used because write_shortcut() sets the nanoseconds to 0.
    status.st_atime = 1000000000;
    status.st_mtime = 1100000000;
    const std::string reference = "////vc/4a7f0d3e-0000-4000-8000-000000000001/___/bin/bash";
    EXPECT_EQ(write_shortcut(path.c_str(), reference.data(), reference.size(), &status), 0);

    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 01755u);
    EXPECT_EQ(st.st_uid, status.st_uid);
    EXPECT_EQ(st.st_gid, status.st_gid);
    EXPECT_EQ(st.st_atime, status.st_atime);
    EXPECT_EQ(st.st_mtime, status.st_mtime);
    EXPECT_EQ(ReadFile(path), reference);  // no NUL, no line feed
    // The old file is replaced in place and no temporary file remains.
    EXPECT_EQ(Entries(work_.path()), std::set<std::string>{"bash"});

    debug_init(2, nullptr, nullptr);
    CaptureFd err(2);
    // The parent directory is missing, so creating the temporary file fails and the first warning
    // is printed.
    std::string missing = work_ / "missing/bash";
    EXPECT_EQ(write_shortcut(missing.c_str(), reference.data(), reference.size(), &status), 1);
    EXPECT_EQ(err.Finish(), "Error: Can't create shortcut '" + missing + "': " + strerror(ENOENT) + "\n");
}

TEST_F(MagicTest, PackageReferenceCheck) {
    std::string prefix = "centos/5/x86_64";
    char pkg_a[] = "bash-3.2", pkg_b[] = "glibc-2.5";
    char *packages[] = {pkg_a, pkg_b, nullptr};
    struct Case {
        const char *reference;
        int expected;
        const char *printed;  // at debug level 4
    };
    // The cases reach every exit. They include slashes doubled after the prefix, a package name
    // that only starts with a listed one, a package with no '/' after it, a wrong template, the
    // cache area, a non-magic reference and null.
    const Case cases[] = {
        {"////centos/5/x86_64/bash-3.2/bin/bash", 0, "Success: ////centos/5/x86_64/bash-3.2/bin/bash\n"},
        {"////centos/5/x86_64//glibc-2.5/lib", 0, "Success: ////centos/5/x86_64//glibc-2.5/lib\n"},
        {"////centos/5/x86_64/perl-5.8/bin/perl", 1,
         "Pointer e link to wrong package: '////centos/5/x86_64/perl-5.8/bin/perl'\n"},
        {"////centos/5/x86_64/bash-3.2.1/bin", 1,
         "Pointer e link to wrong package: '////centos/5/x86_64/bash-3.2.1/bin'\n"},
        {"////centos/5/x86_64/bash-3.2", 1, "Pointer e link to wrong package: '////centos/5/x86_64/bash-3.2'\n"},
        {"////debian/4/x86_64/bash-3.2/bin", 1,
         "Pointer e link to wrong os template: ////debian/4/x86_64/bash-3.2/bin\n"},
        {"////vc/0001/___/bin/bash", 0, ""},  // the cache area is never checked
        {"/centos/5/x86_64/perl-5.8/x", 0, ""},  // not a magic reference
        {nullptr, 0, ""},
    };
    // The globals point at storage owned by this test, and TearDown sets them back to null.
    ostemplate_prefix = prefix.data();
    kqpackages_array = packages;
    debug_init(4, nullptr, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reference ? c.reference : "(null)");
        // A new capture per case, so each case's printed text is compared on its own.
        CaptureFd err(2);
        EXPECT_EQ(check_package_reference("e", c.reference), c.expected);
        EXPECT_EQ(err.Finish(), c.printed);
    }

    // At level 2 only the failures are told; unconfigured, nothing is checked.
    debug_init(2, nullptr, nullptr);
    {
        CaptureFd err(2);
        // At level 2 the level-4 "Success" line is not printed.
        EXPECT_EQ(check_package_reference("e", "////centos/5/x86_64/bash-3.2/x"), 0);
        EXPECT_EQ(err.Finish(), "");
    }
    // Clearing either global turns the check off, so even a wrong template is accepted.
    kqpackages_array = nullptr;
    EXPECT_EQ(check_package_reference("e", "////debian/4/x86_64/perl/x"), 0);
    kqpackages_array = packages;
    ostemplate_prefix = nullptr;
    EXPECT_EQ(check_package_reference("e", "////debian/4/x86_64/perl/x"), 0);
}

}  // namespace
