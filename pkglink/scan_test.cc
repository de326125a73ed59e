// The pure decisions of a scan and re-link: the limits, which entries are
// candidates, the reference text, the TEMPLATES line and the exit status.
#include "pkglink/scan.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "pkglink/container.h"
#include "pkglink/container_files.h"
#include "pkglink/templates.h"
#include "testing/test_util.h"

namespace {

// Each case gives the files and bytes found, the set totals, both percentage limits, the expected
// result and the exact stderr text. The suggested option value is the percentage actually reached,
// cut down to a whole number: 499 of 1000 files is 49.9%, shown as '-c 49', and 3<<32 of 8<<32
// bytes is 37.5%, shown as '-s 37'.
TEST(PkglinkScan, Limits) {
    const std::string count_fail = "Number of files to re-link is less than specified limit (50%).\n";
    const std::string size_fail = "Size of files to re-link is less than specified limit (50%).\n";
    struct Case {
        int64_t files, bytes, set_files, set_size;
        int countlimit, sizelimit, met;
        std::string err;
    } cases[] = {
        {500, 5000, 1000, 10000, 50, 50, 1, ""},
        {499, 5000, 1000, 10000, 50, 50, 0, count_fail + "Use '-c 49' option to allow re-linking.\n"},
        {1000, 4999, 1000, 10000, 50, 50, 0, size_fail + "Use '-s 49' option to allow re-linking.\n"},
        {1, 1, 1000, 10000, 50, 50, 0,
         count_fail + "Use '-c 0' option to allow re-linking.\n" + size_fail + "Use '-s 0' option to allow re-linking.\n"},
        {1, 1, 1000, 10000, 0, 0, 1, ""},
        {1000, 10000, 1000, 10000, 100, 100, 1, ""},
        // sizes beyond 32 bits neither overflow nor turn negative
        {3, int64_t{6} << 32, 4, int64_t{8} << 32, 75, 75, 1, ""},
        {2, int64_t{3} << 32, 4, int64_t{8} << 32, 50, 50, 0,
         size_fail + "Use '-s 37' option to allow re-linking.\n"},
    };
    // Both limits are tested even when the first fails, so the fourth case expects the count lines
    // followed by the size lines. A fresh capture of fd 2 per case keeps each case's messages
    // apart.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.files) + " files, " + std::to_string(c.bytes) + " bytes");
        kqtest::CaptureFd err(2);
        EXPECT_EQ(limits_met(c.files, c.bytes, c.set_files, c.set_size, c.countlimit, c.sizelimit), c.met);
        EXPECT_EQ(err.text(), c.err);
    }
}

// Only st_mode is set, so candidacy here depends on the file type, the sticky bit and kqfs_class
// alone. A sticky regular file is excluded only in class 2, a symlink counts only with the sticky
// bit, and a directory or FIFO does not count.
TEST(PkglinkScan, Candidates) {
    struct Case {
        mode_t mode;
        int kqfs_class;
        bool candidate;
    } cases[] = {
        {S_IFREG | 0644, 1, true},
        {S_IFREG | 0644, 2, true},
        {S_IFREG | 01644, 1, true},   // class 1 has no shortcuts
        {S_IFREG | 01644, 2, false},  // a shortcut of class 2
        {S_IFLNK | 01777, 1, true},   // a link with the sticky bit
        {S_IFLNK | 01777, 2, true},
        {S_IFLNK | 0777, 1, false},
        {S_IFDIR | 0755, 1, false},
        {S_IFIFO | 0644, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " class " + std::to_string(c.kqfs_class));
        struct stat st = {};
        st.st_mode = c.mode;
        EXPECT_EQ(is_candidate(st, c.kqfs_class), c.candidate);
    }
}

// A null old value (no TEMPLATES line) gives a line preceded by a newline. An empty value still
// gets the separating space. A name already present as a word gives "". "set/10" and "xset/1" only
// contain "set/1" as a substring, so the name is still appended. The reference is "////", then the
// package name, then the root-relative path.
TEST(PkglinkScan, TemplatesLineAndReference) {
    EXPECT_EQ(templates_line(nullptr, "set/1"), "\nTEMPLATES=\"set/1\"\n");
    EXPECT_EQ(templates_line("", "set/1"), "TEMPLATES=\" set/1\"\n");
    EXPECT_EQ(templates_line("a set/1 b", "set/1"), "");
    EXPECT_EQ(templates_line("set/1", "set/1"), "");
    EXPECT_EQ(templates_line("set/10 xset/1", "set/1"), "TEMPLATES=\"set/10 xset/1 set/1\"\n");
    EXPECT_EQ(magic_reference("set/bash", "/usr/bin/bash"), "////set/bash/usr/bin/bash");
}

// Codes map to 0..255 as the low byte of the int, so -10 gives 246 and 300 gives 44. The exception
// is 256 and -256: their low byte is 0, yet they give 1, so a nonzero code does not become status
// 0.
TEST(PkglinkScan, ExitStatus) {
    struct Case {
        int code, status;
    } cases[] = {{0, 0}, {1, 1}, {32, 32}, {-1, 255}, {-2, 254}, {-3, 253}, {-4, 252}, {-5, 251},
                 {-6, 250}, {-10, 246}, {256, 1}, {-256, 1}, {300, 44}};
    for (const Case &c : cases) EXPECT_EQ(exit_status_of(c.code), c.status) << c.code;
}

}  // namespace
