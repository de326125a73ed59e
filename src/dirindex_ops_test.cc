/*
 * Tests building, pruning and copying directory indexes against a temporary area tree and a work
 * directory. Each test fills the work directory or the global index state, calls a dirindex
 * function, then checks its return value and the files it leaves behind. Links reads an index back
 * as sorted link strings, and Exists checks what was removed or kept. TearDown resets the shared
 * index state so entries loaded by one test never reach the next.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/dirindex.h"
#include "src/dirindex_testing.h"
#include "testing/test_util.h"

namespace {

using kqtest::TempDir;

// read_dirindex_links gives each linked entry as its link, "/" and its name; sorting makes the
// comparison independent of index order, and the "<unreadable>" marker turns a failed read into a
// visible mismatch.
std::vector<std::string> Links(const std::string &index) {
    std::vector<std::string> out;
    char **links = read_dirindex_links(index.c_str());
    if (links == nullptr) return {"<unreadable>"};
    for (char **p = links; *p != nullptr; p++) out.push_back(*p);
    free_dirindex_links(links);
    std::sort(out.begin(), out.end());
    return out;
}

// lstat checks the entry itself, so a symlink counts as present whatever it points to.
bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class DirindexOpsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        debug_init(0, nullptr, nullptr);
        area_ = dir_ / "area";
        work_ = dir_ / "work";
        std::filesystem::create_directories(area_ + "/tpl/pkg/usr/sub");
        std::filesystem::create_directories(work_);
        // The directory's mode is set explicitly so it doesn't depend on the umask.
        chmod((area_ + "/tpl/pkg/usr/sub").c_str(), 0755);
    }
    void TearDown() override {
        // The dirindex functions keep their entries in globals, so they are cleared even when a
        // test fails halfway.
        dirindex_reset();
        debug_init(0, nullptr, nullptr);
    }

    // A file of the area and a status record like it for the entries.
    void AreaFile(const std::string &rel, mode_t mode) {
        // Each area file holds its own relative path as content.
        std::ofstream(area_ + "/" + rel) << rel;
        ASSERT_EQ(0, chmod((area_ + "/" + rel).c_str(), mode));
    }
    void Write(const std::string &path, const std::string &data, mode_t mode) {
        std::ofstream(path) << data;
        ASSERT_EQ(0, chmod(path.c_str(), mode));
    }

    TempDir dir_;
    std::string area_;
    std::string work_;
};

TEST_F(DirindexOpsTest, BuildIndexesAndRemovesWhatItCovers) {
    AreaFile("tpl/pkg/usr/short", 0644);
    AreaFile("tpl/pkg/usr/attr", 0600);
    AreaFile("tpl/pkg/usr/magic", 0644);
    // Entries without a link.
    std::filesystem::create_directories(work_ + "/dir");
    Write(work_ + "/plain", "plain", 0644);
    ASSERT_EQ(0, symlink("plain", (work_ + "/symlink").c_str()));
    // A shortcut like its area file: indexed and removed.
    Write(work_ + "/short", "////tpl/pkg/usr/short", 01644);
    // A shortcut whose mode differs from its file: indexed and kept.
    Write(work_ + "/attr", "////tpl/pkg/usr/attr", 01644);
    // A shortcut to a directory of the area: indexed and kept.
    Write(work_ + "/sub", "////tpl/pkg/usr/sub", 01755);
    // References that can't be checked: left out, kept.
    Write(work_ + "/missing", "////tpl/pkg/usr/missing", 01644);
    Write(work_ + "/renamed", "////tpl/pkg/usr/short", 01644);
    Write(work_ + "/escape", "////tpl/../../../etc/passwd", 01644);
    // A magic symlink, turned into a shortcut first and then removed.
    ASSERT_EQ(0, symlink("////tpl/pkg/usr/magic", (work_ + "/magic").c_str()));
    Write(work_ + "/.kqpkgref", "never indexed", 0644);

    // Of the shortcuts, only those whose reference resolves inside the area under the same name
    // get a link; "missing", "renamed" and "escape" get none.
    ASSERT_EQ(0, dirindex_build(work_.c_str(), "._kqlnk_.", area_.c_str(), DIRINDEX_SHORTCUTS));
    std::string index = work_ + "/._kqlnk_.";
    EXPECT_EQ(Links(index),
              (std::vector<std::string>{"////tpl/pkg/usr/attr", "////tpl/pkg/usr/magic",
                                        "////tpl/pkg/usr/short", "////tpl/pkg/usr/sub"}));
    // All entries but the link-less ones and those left out are indexed.
    struct stat st;
    ASSERT_EQ(0, stat(work_.c_str(), &st));
    // The set-user-ID bit on the work directory marks it as indexed, the same mode bit
    // WriteIndexed sets with 04755.
    EXPECT_NE(0u, st.st_mode & S_ISUID);
    for (const char *gone : {"short", "magic"}) EXPECT_FALSE(Exists(work_ + "/" + gone)) << gone;
    for (const char *kept :
         {"dir", "plain", "symlink", "attr", "sub", "missing", "renamed", "escape", ".kqpkgref"}) {
        EXPECT_TRUE(Exists(work_ + "/" + kept)) << kept;
    }
    std::vector<unsigned char> bytes;
    std::string data = kqtest::ReadFile(index);
    bytes.assign(data.begin(), data.end());
    // The written index must pass the check; its loaded names then include the link-less entries
    // but none of the shortcuts that were left out, nor ".kqpkgref".
    ASSERT_EQ(0, kqfs_test::Check(bytes));
    std::vector<std::string> names = kqfs_test::LoadedNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"attr", "dir", "magic", "plain", "short", "sub",
                                               "symlink"}));
    EXPECT_EQ(2u, dtot);  // "dir" and the directory "sub" names
}

TEST_F(DirindexOpsTest, SpecialFileStopsTheBuild) {
    AreaFile("tpl/pkg/usr/short", 0644);
    Write(work_ + "/short", "////tpl/pkg/usr/short", 01644);
    ASSERT_EQ(0, mkfifo((work_ + "/fifo").c_str(), 0644));
    // Debug level 1 lets the special-file message reach stderr, where CaptureFd collects it.
    kqfsutil_debug_level = 1;
    kqtest::CaptureFd err(2);
    EXPECT_EQ(-1, dirindex_build(work_.c_str(), "._kqlnk_.", area_.c_str(), 0));
    EXPECT_EQ("Special file '" + work_ + "/fifo'\n", err.Finish());
    // The failed build neither removes the shortcut nor leaves an index file.
    EXPECT_TRUE(Exists(work_ + "/short"));
    EXPECT_FALSE(Exists(work_ + "/._kqlnk_."));
}

TEST_F(DirindexOpsTest, PruneDropsLostEntries) {
    AreaFile("tpl/pkg/usr/b", 0644);  // c's file is missing
    // HandState loads a, b and c, where b and c link into the area; only b's file exists, so c's
    // entry is lost.
    kqfs_test::HandState();
    int fd = open((work_ + "/._kqlnk_.").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, dirindex_write(fd));
    close(fd);
    // A return of 1 means entries were dropped; with no output name nothing is written.
    EXPECT_EQ(1, dirindex_prune(work_.c_str(), "._kqlnk_.", nullptr, area_.c_str()));
    EXPECT_FALSE(Exists(work_ + "/pruned"));
    EXPECT_EQ(1, dirindex_prune(work_.c_str(), "._kqlnk_.", "pruned", area_.c_str()));
    EXPECT_EQ(Links(work_ + "/pruned"), std::vector<std::string>{"////tpl/pkg/usr/b"});
    // The pruned index loses nothing more, so the result is 0 and no output file appears.
    EXPECT_EQ(0, dirindex_prune(work_.c_str(), "pruned", "again", area_.c_str()));
    EXPECT_FALSE(Exists(work_ + "/again"));
    EXPECT_EQ(-1, dirindex_prune(work_.c_str(), "missing", "x", area_.c_str()));
}

TEST_F(DirindexOpsTest, CopyAndRewriteCacheLinks) {
    const std::string from = "0c0ffee0-1111-2222-3333-444455556666";
    const std::string to = "0c0ffee0-9999-8888-7777-666655554444";
    // Entries a and b share one link under the source UUID, so they also share one pool string.
    dirindex_reset();
    for (const char *name : {"a", "b"}) {
        std::string link = "////vc/" + from + "/___/usr";
        dirindex_add(8, 3, name, 1, link.c_str(), link.size());
    }
    // The trailing "x" makes this a different, longer reference that the rewrite must leave alone.
    std::string other = "////vc/" + from + "x/___/usr";  // another container
    dirindex_add(8, 3, "c", 1, other.c_str(), other.size());
    dirindex_add(8, 3, "d", 1, "////tpl/p", 9);
    int fd = open((work_ + "/index").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, dirindex_write(fd));
    close(fd);
    ASSERT_EQ(0, chdir(work_.c_str()));

    // Without UUIDs the file is copied byte for byte, unchecked.
    EXPECT_EQ(0, dirindex_copy("index", "copy", nullptr, nullptr));
    EXPECT_EQ(kqtest::ReadFile(work_ + "/index"), kqtest::ReadFile(work_ + "/copy"));
    struct stat st;
    ASSERT_EQ(0, stat((work_ + "/copy").c_str(), &st));
    // umask can only be read by setting it, so the old mask is put straight back.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(0770u & ~mask, st.st_mode & 07777);

    EXPECT_EQ(0, dirindex_copy("index", "moved", from.c_str(), to.c_str()));
    EXPECT_EQ(
        Links(work_ + "/moved"),
        (std::vector<std::string>{"////tpl/p/d", "////vc/" + from + "x/___/usr/c",
                                  "////vc/" + to + "/___/usr/a", "////vc/" + to + "/___/usr/b"}));
    // A destination UUID of another length is refused before anything is written.
    EXPECT_EQ(-1, dirindex_copy("index", "bad", from.c_str(), "short"));
    EXPECT_FALSE(Exists(work_ + "/bad"));
    std::ofstream(work_ + "/tiny") << "tiny";
    // A 4-byte file is shorter than any index header, so the copy fails.
    EXPECT_EQ(-1, dirindex_copy("tiny", "bad", from.c_str(), to.c_str()));
    EXPECT_EQ(-1, dirindex_copy("missing", "bad", nullptr, nullptr));
    EXPECT_FALSE(Exists(work_ + "/bad"));
    // Leaves the temporary directory so its removal and later tests don't run from inside it.
    ASSERT_EQ(0, chdir("/"));
}

}  // namespace
