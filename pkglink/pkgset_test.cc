/*
 * Tests the configuration reader, package_name_of and load_package_set against a template area
 * built in a temporary directory. The fixture points the global template_dir at that directory and
 * resets quiet and verbose. TearDown empties the directory stack and restores the default
 * template_dir, so no test passes pushed directories or paths on to the next. Each test creates
 * directories and files, captures standard error, and compares the messages, the pushed
 * directories and the table contents.
 */
#include "pkglink/pkgset.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/config.h"
#include "support/message.h"
#include "support/stacks.h"
#include "testing/test_util.h"

namespace {

using kqtest::CaptureFd;
using kqtest::TempDir;
using kqtest::WriteFile;

// A template area in a temporary directory, installed as template_dir.
class PkgsetTest : public ::testing::Test {
 protected:
    void SetUp() override {
        // template_dir is a fixed char array; snprintf copies the path without writing past its
        // size.
        snprintf(template_dir, sizeof template_dir, "%s", tmp_.path().c_str());
        quiet = 0;
        verbose = 1;
    }
    void TearDown() override {
        while (char *d = popDir()) free(d);
        snprintf(template_dir, sizeof template_dir, "%s", kDefaultTemplateDir);
        quiet = 0;
        verbose = 1;
    }
    void Dir(const std::string &rel) { std::filesystem::create_directories(tmp_ / rel); }
    void File(const std::string &rel, const std::string &content) {
        // Parent directories are created first, so a file can be written at any depth.
        std::filesystem::create_directories(std::filesystem::path(tmp_ / rel).parent_path());
        WriteFile(tmp_ / rel, content);
    }
    std::vector<std::string> PoppedDirs() {
        std::vector<std::string> dirs;
        while (char *d = popDir()) {
            // Each popped path is cut to the part after the temporary directory, such as
            // /set/bash; paths come out last-pushed first.
            dirs.push_back(std::string(d).substr(tmp_.path().size()));
            free(d);
        }
        return dirs;
    }

    TempDir tmp_;
};

TEST_F(PkgsetTest, ConfigurationSectionsDirectoriesAndCompatibility) {
    // Covers each suffix lookup: bash is plain, glibc exists only as _i386, perl only as _all, and
    // zlib both ways (plain wins); plain is a file and none is absent.
    Dir("set/bash");
    Dir("set/glibc_i386");
    Dir("set/perl_all");
    Dir("set/zlib");
    Dir("set/zlib_i386");
    File("set/plain", "x");
    // Each row gives the configuration text, the OS template, --force, the expected result, the
    // directories in push order and standard error, in which every TMP is replaced by the
    // temporary directory's path.
    struct Case {
        std::string name, text, ostemplate;
        int force, result;
        std::vector<std::string> dirs;  // in push order
        std::string err;
    } cases[] = {
        {"suffixes, at sign, comments, blank lines",
         "junk\n%compatible_sets\ncentos-5\n%version\nbash\n@glibc\n# zlib\n perl\n\nperl \tx\nzlib\n",
         "centos-5", 0, 0, {"/set/bash", "/set/glibc_i386", "/set/perl_all", "/set/zlib"}, ""},
        {"base_version and basedir keywords, longer words match",
         "%basedirs\ncentos\n%base_versionX\nbash\n", "centos", 0, 0, {"/set/bash"}, ""},
        {"unknown % keyword ends the section; words before a section are ignored",
         "bash\n%version\nzlib\n%other\nbash\n%compatible_sets\ncentos-5-x86_64\n", "centos-5", 0, 0,
         {"/set/zlib"}, ""},
        {"a tab-led line has no word and is ignored", "%version\n\tbash\n%compatible_sets\nc\n", "c", 0, 0, {}, ""},
        {"not a directory, not found",
         "%version\nplain\nnone\n%compatible_sets\nc\n", "c", 0, 0, {},
         "TMP/set/plain is not a directory.\nSkipping...\nUnable to stat directory: TMP/set/none\nSkipping....\n"},
        {"not compatible", "%compatible_sets\ncentos-4\n%version\nbash\n", "centos-5", 0, 1, {"/set/bash"},
         "set/1 is not compatible\nwith Container 101 with OS template centos-5 installed!\n"},
        {"not compatible, forced", "%version\nbash\n", "unknown", 1, 0, {"/set/bash"},
         "set/1 is not compatible\nwith Container 101 with OS template unknown installed!\n"},
    };
    // In the first row, junk comes before any section and is ignored; "# zlib", " perl" and the
    // blank line are skipped; "perl \tx" gives perl; "@glibc" finds glibc_i386; and zlib finds the
    // plain zlib.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites the file at the path that package_set_config_path gives for set/1.
        File("set/conf/set.conf.1", c.text);
        PkglinkRun run;
        run.ctid = 101;
        run.pkgset = "set";
        run.version = "1";
        run.ostemplate = c.ostemplate;
        run.force = c.force;
        FILE *f = fopen(package_set_config_path(run).c_str(), "r");
        ASSERT_NE(f, nullptr);
        // Only the parse is captured, not the fopen.
        CaptureFd err(2);
        EXPECT_EQ(read_package_set_config(f, &run), c.result);
        fclose(f);
        std::string expected_err = c.err;
        for (size_t at; (at = expected_err.find("TMP")) != std::string::npos;) {
            expected_err.replace(at, 3, tmp_.path());
        }
        EXPECT_EQ(err.text(), expected_err);
        std::vector<std::string> dirs = PoppedDirs();
        // PoppedDirs yields paths last-pushed first, so they are reversed to compare in push
        // order; popping also empties the stack for the next row.
        EXPECT_EQ(std::vector<std::string>(dirs.rbegin(), dirs.rend()), c.dirs);
    }
}

TEST_F(PkgsetTest, PackageNames) {
    const std::string t = template_dir;
    struct Case {
        std::string dir;
        int slashes, result;
        std::string name;
    } cases[] = {
        {t + "/set/bash", 2, 0, "set/bash"},
        {t + "/set/bash/usr/bin", 2, 0, "set/bash"},
        {t + "/set", 2, -1, ""},
        {t + "/n/v/a/pkg", 4, 0, "n/v/a/pkg"},
        {t + "/n/v/a/pkg/usr/lib", 4, 0, "n/v/a/pkg"},
        {t + "/n/v/a", 4, -1, ""},
        {"/short", 4, -1, ""},
    };
    // With 2 slashes, template_dir/set has no '/' after set, fewer than slashes - 1 = 1, so the
    // result is -1; with 4 slashes, n/v/a has two, fewer than 3.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        std::string name;
        EXPECT_EQ(package_name_of(c.dir, c.slashes, &name), c.result);
        // The name is compared only when the call succeeded.
        if (c.result == 0) {
            EXPECT_EQ(name, c.name);
        }
    }
}

TEST_F(PkgsetTest, LoadingCountsDuplicatesAndCollisions) {
    // a and b both hold /usr/lib/same with equal content and /etc/conf with different content; b
    // also holds an empty file, a symbolic link and a fifo.
    File("set/a/usr/bin/tool", "tool-content");
    File("set/a/usr/lib/same", "same");
    File("set/a/etc/conf", "first");
    File("set/b/usr/lib/same", "same");
    File("set/b/etc/conf", "second");
    File("set/b/empty", "");
    ASSERT_EQ(symlink("tool", (tmp_ / "set/b/link").c_str()), 0);
    ASSERT_EQ(mkfifo((tmp_ / "set/b/fifo").c_str(), 0600), 0);
    PkglinkRun run;
    run.pkgset = "set";
    run.version = "1";
    // b is popped last, so a keeps the keys both hold.
    pushDir((tmp_ / "set/b").c_str());
    pushDir((tmp_ / "set/a").c_str());
    // verbose 0 leaves out the per-directory progress lines, so only the start, the collision and
    // the total remain.
    verbose = 0;
    CaptureFd err(2);
    ASSERT_EQ(load_package_set(&run), 0);
    // The start line has no newline, so the collision message follows it directly; b is named
    // first because a already holds the key.
    EXPECT_EQ(err.text(),
              "Loading package set set/1"
              "File collision:\nFile: /etc/conf\nPackages: set/b and set/a\n"
              "\rPackage set set/1 loaded:             4 files\n");
    // There are four keys: tool, same and conf from a, and empty from b; b's equal same and its
    // colliding conf are not counted.
    EXPECT_EQ(run.set_files, 4);
    // The sizes of tool-content (12), same (4), first (5) and the empty file (0).
    EXPECT_EQ(run.set_size, 12 + 4 + 5 + 0);
    struct Want {
        const char *key, *package;
    } wants[] = {{"/usr/bin/tool", "set/a"}, {"/usr/lib/same", "set/a"}, {"/etc/conf", "set/a"}, {"/empty", "set/b"}};
    for (const Want &w : wants) {
        SCOPED_TRACE(w.key);
        auto *e = static_cast<PkgFileEntry *>(stringTableGet(run.table, w.key));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(*e->package, w.package);
    }
    auto *tool = static_cast<PkgFileEntry *>(stringTableGet(run.table, "/usr/bin/tool"));
    EXPECT_STREQ(tool->digest, "0000000C a5ac20aef21a1ea7a66eefc56487ea2c");
    // The symbolic link and the fifo are not regular files, so neither gets an entry.
    EXPECT_EQ(stringTableGet(run.table, "/link"), nullptr);
    EXPECT_EQ(stringTableGet(run.table, "/fifo"), nullptr);
}

TEST_F(PkgsetTest, LoadingProgressAndBadDirectories) {
    File("set/a/f", "1");
    PkglinkRun run;
    run.pkgset = "set";
    run.version = "1";
    pushDir((tmp_ / "set/a").c_str());
    // set is pushed last and so popped first; it has no '/' after set, so it is reported and
    // skipped before a is loaded.
    pushDir((tmp_ / "set").c_str());  // no package name
    CaptureFd err(2);
    ASSERT_EQ(load_package_set(&run), 0);
    const std::string set_dir = tmp_ / "set";
    // With verbose 1 from SetUp, a's directory prints one progress line, with the count 1
    // right-aligned in ten columns.
    EXPECT_EQ(err.text(),
              "Loading package set set/1"
              "Unable to find slash between pkgset and pkgname in '" + set_dir + "'\n"
              "Unable to find pkgset and pkgname (EZ: name/version/arch/package) in '" + set_dir + "'\n"
              "\rLoading package set set/1:\t         1..."
              "\rPackage set set/1 loaded:             1 files\n");
    EXPECT_EQ(run.set_files, 1);
}

}  // namespace
