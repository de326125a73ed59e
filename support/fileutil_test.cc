/*
 * Exercises the directory and tree routines of fileutil.h in a fresh temporary directory per test,
 * checking return codes, the exact text written to standard error and what is left on disk. Each
 * test captures descriptor 2 only around the calls whose messages it checks. The message flags are
 * reset before and after every test, so a test that raises verbosity does not change what the next
 * one prints. The cases cover doubled slashes, existing and blocking entries, paths over kMaxPath,
 * symbolic links that must not be followed, and the copy-on-write path of a magic link.
 */
#include "support/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/message.h"
#include "testing/test_util.h"

namespace kqtest {
namespace {

// Uses lstat, so a symbolic link to a directory does not count as a directory.
bool IsDir(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class FileUtilTest : public ::testing::Test {
 protected:
    // quiet and verbose are globals read when messages are printed; with these values the level 0
    // and level 1 reports checked below are printed.
    void SetUp() override {
        quiet = 0;
        verbose = 1;
    }
    void TearDown() override {
        quiet = 0;
        verbose = 1;
    }
    std::string Path(const std::string &name) const { return dir_ / name; }
    TempDir dir_;
};

TEST_F(FileUtilTest, MakeDirsCreatesEachLevel) {
    WriteFile(Path("file"), "x");
    // Made with mode 0700 rather than the 0755 makeDir uses, so the mode check at the end shows
    // the existing directory was neither recreated nor changed.
    mkdir(Path("there").c_str(), 0700);
    // The two wordings come from different routines: makeDirs reports a non-directory at the full
    // path as "exists but not a directory", while a blocking parent is reported by makeDir as
    // "exists but is not a directory".
    struct Case {
        std::string path;
        int rc;
        std::string message;
        std::string made;  // a directory that must exist afterwards
    } cases[] = {
        {Path("a//b/"), 0, "", Path("a/b")},
        {Path("c///d//e"), 0, "", Path("c/d/e")},
        {Path("there"), 0, "", Path("there")},
        {Path("file"), 1, "Mkdir " + Path("file") + ": exists but not a directory\n", ""},
        {Path("file/x/y"), 1, "Mkdir " + Path("file") + ": exists but is not a directory\n", ""},
        {"rel/" + std::string(kMaxPath, 'n'), 1,
         "Mkdir rel/" + std::string(kMaxPath, 'n') + ": File name too long\n", ""},
    };
    for (const Case &c : cases) {
        // Only the first 200 characters are traced, so the over-long case does not flood the
        // failure output.
        SCOPED_TRACE(c.path.substr(0, 200));
        CaptureFd err(2);
        EXPECT_EQ(makeDirs(c.path.c_str()), c.rc);
        EXPECT_EQ(err.text(), c.message);
        if (!c.made.empty()) {
            EXPECT_TRUE(IsDir(c.made));
        }
    }
    // The over-long path was refused before its first level, so not even rel was created in the
    // working directory.
    EXPECT_FALSE(Exists("rel"));
    struct stat st;
    ASSERT_EQ(stat(Path("there").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "an existing directory is left alone";
}

TEST_F(FileUtilTest, MakeDirReportsWhatStandsInTheWay) {
    WriteFile(Path("file"), "x");
    {
        CaptureFd err(2);
        // The second call finds the directory already there and still returns 0 without a message.
        EXPECT_EQ(makeDir(Path("new").c_str()), 0);
        EXPECT_EQ(makeDir(Path("new").c_str()), 0);
        EXPECT_EQ(err.text(), "");
    }
    {
        CaptureFd err(2);
        EXPECT_EQ(makeDir(Path("file").c_str()), 1);
        EXPECT_EQ(err.text(), "Mkdir " + Path("file") + ": exists but is not a directory\n");
    }
    {
        CaptureFd err(2);
        // Only one level is made, so a missing parent is an error carrying the text of the failed
        // creation.
        EXPECT_EQ(makeDir(Path("no/such").c_str()), 1);
        EXPECT_EQ(err.text(), "Mkdir " + Path("no/such") + ": No such file or directory\n");
    }
}

TEST_F(FileUtilTest, MakeParentDirsStopsAtTheLastSlash) {
    EXPECT_EQ(makeParentDirs(Path("p/q//r/file").c_str()), 0);
    EXPECT_TRUE(IsDir(Path("p/q/r")));
    // Only directories are created; the part after the last slash is taken as the file name.
    EXPECT_FALSE(Exists(Path("p/q/r/file")));
    // Without a slash nothing is created and the result is still 0.
    EXPECT_EQ(makeParentDirs("no-slash-here"), 0);
    EXPECT_FALSE(Exists("no-slash-here"));
}

TEST_F(FileUtilTest, RemoveTreeRemovesLinksWithoutFollowingThem) {
    TempDir outside;
    WriteFile(outside / "keep", "precious");
    mkdir((outside / "sub").c_str(), 0755);
    WriteFile(outside / "sub/keep", "precious too");

    std::string top = Path("tree");
    // The empty suffix makes the top directory itself, so it has to come first.
    for (const char *d : {"", "/a", "/a/b", "/a/b/c", "/empty"}) {
        mkdir((top + d).c_str(), 0755);
    }
    WriteFile(top + "/f", "1");
    WriteFile(top + "/a/b/c/g", "2");
    // link-dir points at a directory holding files; if removeTree followed it, outside/sub/keep
    // would be lost.
    EXPECT_EQ(symlink(outside.path().c_str(), (top + "/a/link-dir").c_str()), 0);
    EXPECT_EQ(symlink((outside / "keep").c_str(), (top + "/a/b/link-file").c_str()), 0);
    EXPECT_EQ(symlink("dangling", (top + "/dangling").c_str()), 0);
    mkfifo((top + "/a/fifo").c_str(), 0600);

    EXPECT_EQ(removeTree(top.c_str()), 0);
    EXPECT_FALSE(Exists(top));
    EXPECT_EQ(ReadFile(outside / "keep"), "precious");
    EXPECT_EQ(ReadFile(outside / "sub/keep"), "precious too");
}

TEST_F(FileUtilTest, RemoveTreeRefusesALinkAsTheTop) {
    TempDir outside;
    WriteFile(outside / "keep", "precious");
    EXPECT_EQ(symlink(outside.path().c_str(), Path("link").c_str()), 0);
    // Raised so that the level 3 opendir report is printed; each report ends with the format's own
    // newline plus the one added on printing, hence the doubled newline.
    verbose = 2;
    CaptureFd err(2);
    // The top is not followed when it is a link, so it fails like a missing path does and the link
    // itself stays.
    EXPECT_EQ(removeTree(Path("link").c_str()), -1);
    EXPECT_EQ(removeTree(Path("missing").c_str()), -1);
    EXPECT_EQ(err.text(), "opendir(" + Path("link") + ") error\n\nopendir(" + Path("missing") +
                              ") error\n\n");
    EXPECT_EQ(ReadFile(outside / "keep"), "precious");
    EXPECT_TRUE(Exists(Path("link")));
}

TEST_F(FileUtilTest, RemoveTreeStopsAtAPathThatIsTooLong) {
    // Levels of 200-character names until the paths pass the limit.
    const std::string name(200, 'd');
    std::string path = Path("deep");
    mkdir(path.c_str(), 0755);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Built level by level through descriptors, because a full path of this length could not be
    // passed to mkdir; each level adds 201 bytes, so the loop stops on the first path of at least
    // kMaxPath bytes.
    while (path.size() < kMaxPath) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        path += "/" + name;
    }
    close(fd);

    CaptureFd err(2);
    // The deepest entry's path is too long, which stops the reading of its directory; every
    // directory above is then not empty, so rmdir fails, the result is -5 and deep remains.
    EXPECT_EQ(removeTree(Path("deep").c_str()), -5);
    EXPECT_NE(err.text().find("stat(" + path + ") error\n"), std::string::npos);
    EXPECT_TRUE(Exists(Path("deep")));
}

TEST_F(FileUtilTest, MagicLinkCowPathDigestsTheLinkText) {
    EXPECT_EQ(symlink("////vc/0f8e7a52-0000-4000-8000-000000000001/___/usr/bin/perl",
                      Path("magic").c_str()),
              0);
    char result[kMaxPath];
    ASSERT_EQ(magicLinkCowPath("/kq/private/101", result, Path("magic").c_str()), 0);
    EXPECT_STREQ(result, "/kq/private/101/cow/80863d4e4d388e906e6dcff2dcd29af6");

    CaptureFd err(2);
    EXPECT_EQ(magicLinkCowPath("/area", result, Path("missing").c_str()), -1);
    EXPECT_EQ(err.text(), "\nFailed to read magic-link " + Path("missing") + "\n");
    // An area of 4086 bytes plus "/cow/" and 32 digits makes 4123 bytes, more than kMaxPath - 1,
    // so the result cannot fit.
    std::string long_area(kMaxPath - 10, 'a');
    EXPECT_EQ(magicLinkCowPath(long_area.c_str(), result, Path("magic").c_str()), -1);
}

}  // namespace
}  // namespace kqtest
