// Reading the files of a container that is not mounted: what the container
// shows at a path, read from the private area and the template area alone.
#include "pkglink/unmounted.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "support/config.h"
#include "testing/test_util.h"

namespace {

using kqtest::TempDir;

class UnmountedTest : public ::testing::Test {
  protected:
    // Places the private area and the root under a fresh temporary directory. Points the
    // process-wide template_dir at a template area holding the package file set/pkg/usr/bin/x. A
    // sibling "outside" directory holds a file that no reference may reach.
    void SetUp() override {
        run_.ctid = 101;
        run_.ve_private = tmp_ / "private";
        run_.ve_root = tmp_ / "root";
        std::filesystem::create_directories(tmp_ / "private/root/usr/bin");
        std::filesystem::create_directories(tmp_ / "template/set/pkg/usr/bin");
        std::filesystem::create_directories(tmp_ / "outside");
        // The previous template_dir is saved so that TearDown can restore it for the tests that
        // follow.
        snprintf(saved_template_dir_, sizeof saved_template_dir_, "%s", template_dir);
        snprintf(template_dir, sizeof template_dir, "%s", (tmp_ / "template").c_str());
        kqtest::WriteFile(tmp_ / "template/set/pkg/usr/bin/x", kPackage);
        kqtest::WriteFile(tmp_ / "outside/secret", "secret");
    }
    void TearDown() override {
        snprintf(template_dir, sizeof template_dir, "%s", saved_template_dir_);
    }

    // Writes the container entry /usr/bin/x with `content` and `mode`.
    void WriteEntry(const std::string &content, mode_t mode) {
        kqtest::WriteFile(Entry(), content);
        ASSERT_EQ(chmod(Entry().c_str(), mode), 0);
    }
    std::string Entry() const { return tmp_ / "private/root/usr/bin/x"; }

    // The expected digest comes from writing `content` to a separate temporary file and digesting
    // exactly its length, as open_unmounted digests st_size bytes.
    static std::string DigestOf(const std::string &content) {
        TempDir dir;
        kqtest::WriteFile(dir / "f", content);
        UniqueFd fd(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
        char digest[kSizeMd5DigestSize] = "";
        EXPECT_EQ(sizeMd5Digest(fd.get(), digest, static_cast<off_t>(content.size())), 0);
        return digest;
    }

    static constexpr char kPackage[] = "content of the package file";
    TempDir tmp_;
    PkglinkRun run_;
    char saved_template_dir_[kMaxPath];
};

// Each case builds /usr/bin/x in the private area and lstats it as the scan would. It then checks
// the result, the digest of what was read and stderr. An empty `read` means the entry must be
// skipped with -1 and no descriptor left open.
TEST_F(UnmountedTest, ReadsWhatTheContainerShows) {
    const std::string unable =
        "\nUnable to open " + Entry() + " for processing!\nSkipping this file.\n";
    const std::string changed = "File " + Entry() + " was changed, Skipping ...\n";
    struct Case {
        std::string name;
        std::function<void()> make;  // makes /usr/bin/x
        mode_t fake_type;            // 0, or the type the examined entry had
        std::string read;            // content read, "" when skipped
        std::string err;
    } cases[] = {
        {"regular file", [&] { WriteEntry("own", 0644); }, 0, "own", ""},
        {"sticky file that holds no reference", [&] { WriteEntry("plain text", 01644); }, 0,
         "plain text", ""},
        {"shortcut: the package file", [&] { WriteEntry("////set/pkg/usr/bin/x", 01644); }, 0,
         kPackage, ""},
        {"reference holds a slash run", [&] { WriteEntry("//////set//pkg/usr/bin/x", 01644); }, 0,
         kPackage, ""},
        {"magic symlink with the sticky bit",
         [&] { ASSERT_EQ(symlink("////set/pkg/usr/bin/x", Entry().c_str()), 0); },
         S_IFLNK | S_ISVTX, kPackage, ""},
        {"sticky symlink that is no reference",
         [&] { ASSERT_EQ(symlink("../../../outside/secret", Entry().c_str()), 0); },
         S_IFLNK | S_ISVTX, "", unable},
        {"reference leaves the template area", [&] { WriteEntry("////../outside/secret", 01644); },
         0, "", unable},
        {"reference through a link in the template area",
         [&] {
             // A symlink inside the template area points outside it. The reference must not follow
             // it, so the case fails even though the target exists.
             ASSERT_EQ(symlink((tmp_ / "outside").c_str(), (tmp_ / "template/out").c_str()), 0);
             WriteEntry("////out/secret", 01644);
         },
         0, "", unable},
        {"reference to nothing", [&] { WriteEntry("////set/pkg/none", 01644); }, 0, "", unable},
        {"reference to a directory", [&] { WriteEntry("////set/pkg/usr", 01644); }, 0, "", unable},
        {"package file with two links",
         [&] {
             // The second hard link gives the package file st_nlink 2. open_unmounted refuses it
             // only after following the reference, and with the hardlink message rather than the
             // open message.
             ASSERT_EQ(link((tmp_ / "template/set/pkg/usr/bin/x").c_str(),
                            (tmp_ / "template/set/x2").c_str()),
                       0);
             WriteEntry("////set/pkg/usr/bin/x", 01644);
         },
         0, "", "\nCaching hardlinks is not supported yet (" + Entry() + ")\n"},
        {"a FIFO where a regular file was seen",
         [&] { ASSERT_EQ(mkfifo(Entry().c_str(), 0644), 0); }, S_IFREG, "", changed},
    };
    // Every path a case may create is removed first, so each case starts from the same tree.
    // std::filesystem::remove returns false rather than throwing when the path is missing.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(Entry());
        std::filesystem::remove(tmp_ / "template/out");
        std::filesystem::remove(tmp_ / "template/set/x2");
        c.make();
        PrivateRoot root(run_);
        struct stat entry;
        ASSERT_EQ(root.lstat_entry("/usr/bin/x", &entry), 0);
        // Keeps only the permission bits and replaces the type and sticky bit with fake_type. The
        // symlink cases thus get the sticky bit that symlink() does not set, and the FIFO case
        // looks as if a regular file had been examined.
        if (c.fake_type != 0) entry.st_mode = (entry.st_mode & 0777) | c.fake_type;
        UniqueFd fd;
        struct stat st;
        char digest[kSizeMd5DigestSize] = "";
        int result;
        {
            // The capture ends with this block, so only the messages of open_unmounted are
            // compared.
            kqtest::CaptureFd err(2);
            result = open_unmounted(run_, root, "/usr/bin/x", entry, &fd, &st, digest);
            EXPECT_EQ(err.text(), c.err);
        }
        if (c.read.empty()) {
            EXPECT_EQ(result, -1);
            EXPECT_FALSE(fd.valid());
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(fd.valid());
        // st is the status of the file actually read. For a reference it is the package file's
        // size, not the length of the reference text.
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.read.size()));
        EXPECT_EQ(std::string(digest), DigestOf(c.read));
    }
}

// The entry is lstat'ed and then replaced by rename, which puts a different inode at the path.
// open_unmounted compares device and inode with the examined entry and must skip the file. The
// replacing file keeps its content, because the function changes nothing.
TEST_F(UnmountedTest, AnEntryReplacedSinceItWasExaminedIsSkipped) {
    WriteEntry("first", 0644);
    PrivateRoot root(run_);
    struct stat entry;
    ASSERT_EQ(root.lstat_entry("/usr/bin/x", &entry), 0);
    // The container renames another file over it.
    kqtest::WriteFile(tmp_ / "private/root/usr/bin/y", "second");
    ASSERT_EQ(rename((tmp_ / "private/root/usr/bin/y").c_str(), Entry().c_str()), 0);
    UniqueFd fd;
    struct stat st;
    char digest[kSizeMd5DigestSize];
    kqtest::CaptureFd err(2);
    EXPECT_EQ(open_unmounted(run_, root, "/usr/bin/x", entry, &fd, &st, digest), -1);
    EXPECT_EQ(err.text(), "File " + Entry() + " was changed, Skipping ...\n");
    EXPECT_EQ(kqtest::ReadFile(Entry()), "second");
}

}  // namespace
