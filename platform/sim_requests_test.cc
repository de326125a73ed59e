// Simulated backend: marks, caching, replacing and creating magic files.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "sim/kqctl/testing_host.h"
#include "support/fd.h"

namespace {

using kqsim_testing::set_attributes;
using kqsim_testing::TestingHost;

// Every file made by make_file gets these owner and times, so expect_entry can tell the container
// entry's own attributes from those of an area or source file.
constexpr time_t kAtime = 1000000000, kMtime = 1100000000;
constexpr uid_t kUid = 1234;
constexpr gid_t kGid = 5678;

std::string read_file(const std::string &path) {
    std::string out;
    // O_NOFOLLOW makes a symlink read as "<unreadable>" rather than as its target; the sentinel
    // texts never equal the contents the tests write.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW));
    if (!fd.valid()) return "<unreadable>";
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd.get(), buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
}

std::string link_target(const std::string &path) {
    char buffer[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
    return n < 0 ? "<no link>" : std::string(buffer, static_cast<size_t>(n));
}

// Counts leftover ".kqsim-" entries, which the tests require to be zero after every request,
// failed or not; a missing directory counts as zero.
int temporaries_in(const std::string &dir) {
    int count = 0;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = d == nullptr ? nullptr : readdir(d)) {
        if (std::string(e->d_name).compare(0, 7, ".kqsim-") == 0) count++;
    }
    if (d != nullptr) closedir(d);
    return count;
}

void set_fault(const std::string &path, const char *fault) {
    // The simulated file system reads this extended attribute as an injected fault; the values
    // used below are "busy", "change", "cachefail" and "replacefail". A failed ASSERT here returns
    // only from this helper.
    ASSERT_EQ(0, lsetxattr(path.c_str(), "user.kqsim.fault", fault, strlen(fault), 0)) << strerror(errno);
}

enum class Kind { kRegular, kShortcut, kSymlink };

const char *kind_name(Kind k) {
    return k == Kind::kRegular ? "regular" : k == Kind::kShortcut ? "shortcut" : "symlink";
}

// Expects `path` to be an entry of `kind` with `text` (content or target),
// the given owner and permission bits (not for a symlink) and mtime (not
// checked when negative).
void expect_entry(const std::string &path, Kind kind, const std::string &text, mode_t perm,
                  uid_t uid = kUid, gid_t gid = kGid, time_t mtime = kMtime) {
    SCOPED_TRACE(path + " as " + kind_name(kind));
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << strerror(errno);
    if (kind == Kind::kSymlink) {
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(text, link_target(path));
    } else {
        ASSERT_TRUE(S_ISREG(st.st_mode));
        // A shortcut is a regular file whose mode carries the sticky bit, so perm 0640 is expected
        // as 01640.
        EXPECT_EQ(kind == Kind::kShortcut ? perm | S_ISVTX : perm, st.st_mode & 07777);
        EXPECT_EQ(text, read_file(path));
    }
    EXPECT_EQ(uid, st.st_uid);
    EXPECT_EQ(gid, st.st_gid);
    if (mtime >= 0) {
        EXPECT_EQ(mtime, st.st_mtim.tv_sec);
    }
}

// Two mounted containers: 101 (layout 0, no "VERSION": magic symlinks) and
// 102 (layout 4, fs/VERSION "005.004": shortcuts).
class SimRequestsTest : public ::testing::Test {
 protected:
    // Runs once for the suite, before any SetUp mounts a container.
    static void SetUpTestSuite() { kqsim_testing::enter_private_mount_namespace(); }

    void SetUp() override {
        // The old host is destroyed before the new one is made; several tests call SetUp again
        // inside their loops so each case starts on a fresh host.
        host_.reset();
        host_ = std::make_unique<TestingHost>();
        host_->add_container(101, 0, "");
        host_->add_container(102, 4, "005.004");
        host_->mount(101, 0);
        host_->mount(102, 4);
        // The "vc" directory under the template directory is the area that "////vc/..." references
        // resolve into.
        ASSERT_EQ(0, mkdir((host_->template_dir() + "/vc").c_str(), 0755));
    }

    // Must match the layouts SetUp mounts: 4 for 102, 0 for 101.
    std::string priv(int id) const { return host_->private_root(id, id == 102 ? 4 : 0); }
    std::string area(const std::string &reference) const { return host_->template_dir() + reference; }

    // A regular file `rel` of container `id` with the test's owner and times.
    std::string make_file(int id, const std::string &rel, const std::string &content, mode_t mode = 0640) {
        // Written through the private root, not VE_ROOT, so setting up a file never goes through
        // the functions under test.
        std::string path = priv(id) + "/" + rel;
        host_->write(path, content);
        set_attributes(path, kUid, kGid, mode, kAtime, kMtime);
        return path;
    }

    UniqueFd open_root(int id, const std::string &rel, int flags = O_RDONLY) {
        // Only a descriptor opened through a mounted VE_ROOT by platform_open counts as the
        // container file system's.
        return UniqueFd(platform_open((host_->ve_root(id) + "/" + rel).c_str(), flags));
    }

    std::unique_ptr<TestingHost> host_;
};

TEST_F(SimRequestsTest, MarksRecordIdentityAndChangeStamp) {
    std::string path = make_file(101, "f", "DATA");
    UniqueFd fd = open_root(101, "f");
    // A check before any mark fails with EINVAL; two checks in a row both pass, so checking does
    // not use up the mark.
    errno = 0;
    EXPECT_EQ(-1, vefs_check_mark(fd.get()));
    EXPECT_EQ(EINVAL, errno);
    ASSERT_EQ(0, vefs_set_mark(fd.get())) << strerror(errno);
    EXPECT_EQ(0, vefs_check_mark(fd.get()));
    EXPECT_EQ(0, vefs_check_mark(fd.get()));

    struct Change {
        const char *what;
        std::function<void(const std::string &)> apply;
    } changes[] = {
        {"content", [](const std::string &p) { FILE *f = fopen(p.c_str(), "a"); fputs("+", f); fclose(f); }},
        {"mtime", [](const std::string &p) { struct timespec t[2] = {{1, 0}, {2, 0}}; utimensat(AT_FDCWD, p.c_str(), t, 0); }},
        {"mode (ctime only)", [](const std::string &p) { chmod(p.c_str(), 0600); }},
        {"replaced", [](const std::string &p) { rename((p + "x").c_str(), p.c_str()); }},
        {"removed", [](const std::string &p) { unlink(p.c_str()); }},
    };
    // Each case makes "g" afresh plus "gx", which "replaced" renames over "g" so the path names a
    // new inode; each kind of change, including a chmod that moves only ctime, must give ESTALE.
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        std::string file = make_file(101, "g", "DATA");
        make_file(101, "gx", "DATA");
        UniqueFd g = open_root(101, "g");
        ASSERT_EQ(0, vefs_set_mark(g.get()));
        c.apply(file);
        errno = 0;
        EXPECT_EQ(-1, vefs_check_mark(g.get()));
        EXPECT_EQ(ESTALE, errno);
    }
}

TEST_F(SimRequestsTest, MarkFaultsAndForeignDescriptors) {
    std::string busy = make_file(101, "busy", "DATA");
    // A busy file is not marked at all, so the following check gives EINVAL rather than ESTALE.
    set_fault(busy, "busy");
    UniqueFd fd = open_root(101, "busy");
    errno = 0;
    EXPECT_EQ(-1, vefs_set_mark(fd.get()));
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ(-1, vefs_check_mark(fd.get()));
    EXPECT_EQ(EINVAL, errno);

    std::string changing = make_file(101, "changing", "DATA");
    // With the "change" fault the mark is taken, but every check reports the file as changed.
    set_fault(changing, "change");
    fd = open_root(101, "changing");
    EXPECT_EQ(0, vefs_set_mark(fd.get()));
    EXPECT_EQ(-1, vefs_check_mark(fd.get()));
    EXPECT_EQ(ESTALE, errno);

    // Files reached other than through a mounted root are not the container
    // file system's.
    for (const std::string &path : {priv(101) + "/busy", host_->dir() + "/etc/sysconfig/kq"}) {
        // The same file opened through the private root, and a host file, are outside any mounted
        // root, so marking gives ENOTTY.
        SCOPED_TRACE(path);
        UniqueFd other(open(path.c_str(), O_RDONLY));
        errno = 0;
        EXPECT_EQ(-1, vefs_set_mark(other.get()));
        EXPECT_EQ(ENOTTY, errno);
    }
    EXPECT_EQ(-1, vefs_set_mark(-1));
    EXPECT_EQ(EBADF, errno);
}

TEST_F(SimRequestsTest, AMarkDiesWithItsDescriptor) {
    make_file(101, "a", "DATA");
    make_file(101, "b", "DATA");
    int number;
    {
        UniqueFd a = open_root(101, "a");
        number = a.get();
        ASSERT_EQ(0, vefs_set_mark(a.get()));
    }
    UniqueFd b = open_root(101, "b");
    // Closing "a" frees its number and "b" reuses it; the record still names a's file, so the mark
    // is gone for b.
    ASSERT_EQ(number, b.get());
    errno = 0;
    EXPECT_EQ(-1, vefs_check_mark(b.get()));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(SimRequestsTest, AMagicEntryOpenedReadOnlyIsMarkedItself) {
    const std::string ref = "////vc/u/___/m";
    host_->write(area(ref), "AREA");
    std::string link = priv(101) + "/m";
    // Container 101 uses no shortcuts, so a symlink holding a "////" reference is its magic entry.
    ASSERT_EQ(0, symlink(ref.c_str(), link.c_str()));
    UniqueFd fd = open_root(101, "m");
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(0, vefs_set_mark(fd.get())) << strerror(errno);
    EXPECT_EQ(0, vefs_check_mark(fd.get()));
    struct utimbuf times = {5, 6};
    ASSERT_EQ(0, platform_lutime(link.c_str(), &times));  // the link changes, not the area file
    // The mark stamps the link entry, so a change to the link alone makes it stale.
    EXPECT_EQ(-1, vefs_check_mark(fd.get()));
    EXPECT_EQ(ESTALE, errno);
}

TEST_F(SimRequestsTest, CacheMovesTheContentAndLeavesAMagicEntry) {
    // Cases cover a magic symlink (101), a shortcut (102) and a file with a second hard link.
    struct Case {
        int id;
        bool hard_linked;
        Kind entry;
    } cases[] = {{101, false, Kind::kSymlink}, {102, false, Kind::kShortcut}, {101, true, Kind::kSymlink}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + (c.hard_linked ? " hard-linked" : ""));
        SetUp();
        const std::string ref = "////vc/U/___/dir/f";
        std::string path = make_file(c.id, "dir/f", "DATA");
        if (c.hard_linked) {
            ASSERT_EQ(0, link(path.c_str(), (priv(c.id) + "/dir/g").c_str()));
        }
        // Makes the area directory "////vc/U/___/dir" exist, since caching needs it.
        host_->write(area("////vc/U/___/dir/.keep"), "");
        UniqueFd fd = open_root(c.id, "dir/f");
        ASSERT_EQ(0, vefs_set_mark(fd.get()));
        ASSERT_EQ(0, vefs_cache_marked(fd.get(), ref.c_str())) << strerror(errno);

        // The area file keeps the entry's content, mode 0640, owner and mtime; the entry becomes a
        // symlink or shortcut naming ref, with the same owner and mtime.
        expect_entry(area(ref), Kind::kRegular, "DATA", 0640);
        expect_entry(path, c.entry, ref, 0640);
        UniqueFd through = open_root(c.id, "dir/f");
        char buffer[8] = {};
        EXPECT_EQ(4, read(through.get(), buffer, sizeof buffer));
        EXPECT_STREQ("DATA", buffer);
        // The other hard link keeps the content in a separate inode, not the one moved to the
        // area.
        if (c.hard_linked) {
            struct stat a, g;
            ASSERT_EQ(0, stat(area(ref).c_str(), &a));
            ASSERT_EQ(0, stat((priv(c.id) + "/dir/g").c_str(), &g));
            EXPECT_NE(a.st_ino, g.st_ino);
            EXPECT_EQ("DATA", read_file(priv(c.id) + "/dir/g"));
        }
        EXPECT_EQ(0, temporaries_in(priv(c.id) + "/dir"));
    }
}

TEST_F(SimRequestsTest, CacheMatchesAnExistingAreaFile) {
    const std::string ref = "////vc/U/___/f";
    // err 0 means the existing area file is accepted as a match; any other value is the errno
    // expected.
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make_area;
        int err;  // 0: cached
    } cases[] = {
        {"same content", [&](const std::string &a) { host_->write(a, "DATA"); }, 0},
        {"other content", [&](const std::string &a) { host_->write(a, "DAT4"); }, EEXIST},
        {"other size", [&](const std::string &a) { host_->write(a, "DATA+"); }, EEXIST},
        {"directory", [&](const std::string &a) { host_->write(a + "/x", ""); }, EEXIST},
        {"symlink to same content",
         [&](const std::string &a) {
             host_->write(a + ".real", "DATA");
             ASSERT_EQ(0, symlink((a + ".real").c_str(), a.c_str()));
         },
         EEXIST},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::string path = make_file(102, "f", "DATA");
        // The area entry exists before the file is opened and marked; only a regular file of
        // identical content matches, and a symlink to one does not.
        c.make_area(area(ref));
        struct stat before, after;
        ASSERT_EQ(0, lstat(area(ref).c_str(), &before));
        UniqueFd fd = open_root(102, "f");
        ASSERT_EQ(0, vefs_set_mark(fd.get()));
        errno = 0;
        if (c.err == 0) {
            EXPECT_EQ(0, vefs_cache_marked(fd.get(), ref.c_str())) << strerror(errno);
        } else {
            EXPECT_EQ(-1, vefs_cache_marked(fd.get(), ref.c_str()));
            EXPECT_EQ(c.err, errno);
        }
        // On refusal the container entry is still the regular file with its content.
        expect_entry(path, c.err == 0 ? Kind::kShortcut : Kind::kRegular, c.err == 0 ? ref : "DATA", 0640);
        ASSERT_EQ(0, lstat(area(ref).c_str(), &after));
        // Same inode and same mtime nanoseconds show the existing area file was neither replaced
        // nor rewritten, on success too.
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
        EXPECT_EQ(0, temporaries_in(priv(102)));
    }
}

TEST_F(SimRequestsTest, CacheRefusals) {
    struct Case {
        const char *what;
        const char *ref;
        // Faults are set before marking because setting an extended attribute moves ctime, which
        // would otherwise make the mark stale; "changed" moves ctime after marking on purpose.
        std::function<void(int fd, const std::string &path)> prepare;  // after the file is opened
        int err;
    } cases[] = {
        {"not marked", "////vc/U/f", [](int, const std::string &) {}, EINVAL},
        {"changed", "////vc/U/f",
         [](int fd, const std::string &p) { vefs_set_mark(fd); chmod(p.c_str(), 0600); }, ESTALE},
        {"cachefail", "////vc/U/f",
         [](int fd, const std::string &p) { set_fault(p, "cachefail"); vefs_set_mark(fd); }, EIO},
        {"not a reference", "/vc/U/f", [](int fd, const std::string &) { vefs_set_mark(fd); }, EINVAL},
        {"leaves the area", "////vc/../../f", [](int fd, const std::string &) { vefs_set_mark(fd); }, EINVAL},
        {"no area directory", "////vc/none/f", [](int fd, const std::string &) { vefs_set_mark(fd); }, ENOENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Makes "////vc/U" exist, so only "////vc/none" lacks its area directory.
        host_->write(area("////vc/U/.keep"), "");
        std::string path = make_file(101, "f", "DATA");
        UniqueFd fd = open_root(101, "f");
        c.prepare(fd.get(), path);
        struct stat before;
        ASSERT_EQ(0, lstat(path.c_str(), &before));
        errno = 0;
        EXPECT_EQ(-1, vefs_cache_marked(fd.get(), c.ref));
        EXPECT_EQ(c.err, errno);
        struct stat after;
        ASSERT_EQ(0, lstat(path.c_str(), &after));
        // Every refusal leaves the entry as it was (regular, same inode, same content), creates no
        // area file and leaves no temporaries.
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ("DATA", read_file(path));
        EXPECT_NE(0, access(area("////vc/U/f").c_str(), F_OK));
        EXPECT_EQ(0, temporaries_in(priv(101)));
    }

    // An entry that is already magic cannot be cached again.
    SetUp();
    host_->write(area("////vc/U/f"), "DATA");
    // A magic symlink can be opened and marked, but caching it again fails with EINVAL.
    ASSERT_EQ(0, symlink("////vc/U/f", (priv(101) + "/m").c_str()));
    UniqueFd fd = open_root(101, "m");
    ASSERT_EQ(0, vefs_set_mark(fd.get()));
    EXPECT_EQ(-1, vefs_cache_marked(fd.get(), "////vc/U/g"));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(SimRequestsTest, ShortcutOrSymlinkByTheVersionLink) {
    struct Case {
        const char *what;
        int layout;
        const char *version;
        // version_in_fs puts the link inside "fs" instead of beside it; listed writes a layout
        // table value for the private area.
        bool version_in_fs;  // where the link is put, whatever the layout says
        const char *listed;  // layout table value, or null
        Kind entry;
    } cases[] = {
        {"layout 0, 005.004", 0, "005.004", false, nullptr, Kind::kShortcut},
        {"layout 0, 005.003", 0, "005.003", false, nullptr, Kind::kSymlink},
        {"layout 3, 005.004", 3, "005.004", false, nullptr, Kind::kShortcut},
        {"layout 4, 005.004", 4, "005.004", true, nullptr, Kind::kShortcut},
        {"layout 4, link beside fs", 4, "005.004", false, "4", Kind::kSymlink},
        {"listed 7, link in fs", 4, "005.004", true, "7", Kind::kShortcut},
        {"005.0040", 4, "005.0040", true, nullptr, Kind::kSymlink},
        {"no link", 4, "", true, nullptr, Kind::kSymlink},
    };
    // Each case adds a container 201, 202, ... to the fixture's host; only the VERSION link text
    // decides between a shortcut and a magic symlink.
    int id = 200;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        id++;
        host_->add_container(id, c.layout, "");
        if (c.version[0] != '\0') {
            std::string link = host_->ve_private(id) + (c.version_in_fs ? "/fs/VERSION" : "/VERSION");
            ASSERT_EQ(0, symlink(c.version, link.c_str()));
        }
        // The listed layout, not the one the container was made with, decides where the VERSION
        // link is looked for: "4" with the link beside fs gives a symlink, "7" with it in fs a
        // shortcut.
        if (c.listed != nullptr) host_->list_layout(host_->ve_private(id), c.listed);
        host_->mount(id, c.layout);
        std::string path = host_->private_root(id, c.layout) + "/f";
        host_->write(path, "DATA");
        set_attributes(path, kUid, kGid, 0600, kAtime, kMtime);
        // Caches straight into the "vc" area made by SetUp.
        std::string ref = "////vc/" + std::to_string(id);
        UniqueFd fd = open_root(id, "f");
        ASSERT_EQ(0, vefs_set_mark(fd.get()));
        ASSERT_EQ(0, vefs_cache_marked(fd.get(), ref.c_str())) << strerror(errno);
        expect_entry(path, c.entry, ref, 0600);
    }
}

TEST_F(SimRequestsTest, ReplaceTakesTheNewEntryWithTheOldAttributes) {
    host_->write(area("////vc/U/m"), "AREA");
    // The area file has owner 0, mode 0604 and times 1 and 2, unlike the container's own entries.
    set_attributes(area("////vc/U/m"), 0, 0, 0604, 1, 2);
    std::string sources = host_->dir() + "/sources";
    host_->write(sources + "/regular", "NEWDATA");
    set_attributes(sources + "/regular", 0, 0, 0755, 3, 4);
    host_->write(sources + "/shortcut", "////pkg/y");
    set_attributes(sources + "/shortcut", 0, 0, 01644, 3, 4);
    ASSERT_EQ(0, symlink("////pkg/x", (sources + "/symlink").c_str()));

    // Sources are owned by 0 with their own modes and times; results are checked with the default
    // owner and mtime of the replaced entry.
    struct Case {
        const char *what;
        const char *source;
        Kind replaced;  // the container entry: a regular file or a magic symlink
        Kind result;
        const char *text;
        mode_t perm;
    } cases[] = {
        {"regular by symlink", "symlink", Kind::kRegular, Kind::kSymlink, "////pkg/x", 0},
        {"regular by shortcut", "shortcut", Kind::kRegular, Kind::kShortcut, "////pkg/y", 0640},
        {"regular by regular", "regular", Kind::kRegular, Kind::kRegular, "NEWDATA", 0640},
        {"magic symlink by regular", "regular", Kind::kSymlink, Kind::kRegular, "NEWDATA", 0604},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = priv(101) + "/e";
        // Removes the previous case's entry; on the first pass there is none and the failure is
        // ignored.
        unlink(path.c_str());
        if (c.replaced == Kind::kRegular) {
            make_file(101, "e", "OLD");
        } else {
            ASSERT_EQ(0, symlink("////vc/U/m", path.c_str()));
            // A symlink's permission bits are set to 0, so the 0604 expected after replacing it
            // can only come from the area file it names.
            set_attributes(path, kUid, kGid, 0, kAtime, kMtime);
        }
        UniqueFd fd = open_root(101, "e");
        ASSERT_EQ(0, vefs_set_mark(fd.get()));
        std::string source = sources + "/" + c.source;
        ASSERT_EQ(0, vefs_replace_marked(fd.get(), source.c_str())) << strerror(errno);
        // The result takes its content or link target from the source but owner and mtime from the
        // old entry; the permission bits are the old entry's, or the area file's when that entry
        // was a magic symlink.
        expect_entry(path, c.result, c.text, c.perm);
        struct stat st;
        EXPECT_EQ(0, lstat(source.c_str(), &st));  // left for the caller
        EXPECT_EQ(0, temporaries_in(priv(101)));
    }
}

TEST_F(SimRequestsTest, ReplaceRefusals) {
    std::string sources = host_->dir() + "/sources";
    host_->write(sources + "/regular", "NEWDATA");
    ASSERT_EQ(0, mkdir((sources + "/dir").c_str(), 0755));
    // Each case starts from a fresh "e" holding "OLD", which every refusal must leave unchanged
    // with no temporaries.
    struct Case {
        const char *what;
        const char *source;
        std::function<void(int fd, const std::string &path)> prepare;
        int err;
    } cases[] = {
        {"not marked", "regular", [](int, const std::string &) {}, EINVAL},
        {"changed", "regular",
         [](int fd, const std::string &p) { vefs_set_mark(fd); chmod(p.c_str(), 0600); }, ESTALE},
        {"replacefail", "regular",
         [](int fd, const std::string &p) { set_fault(p, "replacefail"); vefs_set_mark(fd); }, EIO},
        {"missing source", "none", [](int fd, const std::string &) { vefs_set_mark(fd); }, ENOENT},
        {"directory source", "dir", [](int fd, const std::string &) { vefs_set_mark(fd); }, EINVAL},
    };
    // "missing source" gives ENOENT and a directory source EINVAL; "changed" and "replacefail"
    // follow the same order of fault and mark as in CacheRefusals.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink((priv(101) + "/e").c_str());  // a fresh file without faults
        std::string path = make_file(101, "e", "OLD");
        UniqueFd fd = open_root(101, "e");
        c.prepare(fd.get(), path);
        errno = 0;
        EXPECT_EQ(-1, vefs_replace_marked(fd.get(), (sources + "/" + c.source).c_str()));
        EXPECT_EQ(c.err, errno);
        EXPECT_EQ("OLD", read_file(path));
        EXPECT_EQ(0, temporaries_in(priv(101)));
    }
}

TEST_F(SimRequestsTest, CreateMfileMakesAShortcut) {
    host_->write(area("////pkg/x"), "PKG");
    host_->write(priv(102) + "/dir/taken", "");
    // Opened with plain open(2), but through VE_ROOT, so the directory resolves to container 102.
    UniqueFd dir(open((host_->ve_root(102) + "/dir").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir.valid());
    // 0x81A4 is the file type 0x8000 with permission bits 0644; 0x41ED below is the directory type
    // with 0755, and 0x01A4 carries no type at all.
    VefsMfileRecord record = {"m", "////pkg/x", 0x81A4, 0};
    ASSERT_EQ(0, vefs_create_mfile(dir.get(), &record)) << strerror(errno);
    // The new shortcut is owned by 0:0 and its mtime is not checked; reading it through VE_ROOT
    // gives the area file's content.
    expect_entry(priv(102) + "/dir/m", Kind::kShortcut, "////pkg/x", 0644, 0, 0, -1);
    UniqueFd through = open_root(102, "dir/m");
    char buffer[8] = {};
    EXPECT_EQ(3, read(through.get(), buffer, sizeof buffer));
    EXPECT_STREQ("PKG", buffer);

    UniqueFd root(open(host_->ve_root(102).c_str(), O_RDONLY | O_DIRECTORY));
    UniqueFd outside(open(host_->template_dir().c_str(), O_RDONLY | O_DIRECTORY));
    UniqueFd file(open((host_->ve_root(102) + "/dir/taken").c_str(), O_RDONLY));
    // A name already taken gives EEXIST, a bad name or reference EINVAL, a magic directory
    // EOPNOTSUPP, a directory outside every container ENOTTY and a file descriptor ENOTDIR.
    struct Case {
        const char *what;
        int dirfd;
        VefsMfileRecord record;
        int err;
    } cases[] = {
        {"taken", dir.get(), {"taken", "////pkg/x", 0x81A4, 0}, EEXIST},
        {"slash in name", dir.get(), {"a/b", "////pkg/x", 0x81A4, 0}, EINVAL},
        {"empty name", dir.get(), {"", "////pkg/x", 0x81A4, 0}, EINVAL},
        {"dot-dot", dir.get(), {"..", "////pkg/x", 0x81A4, 0}, EINVAL},
        {"not a reference", dir.get(), {"n", "pkg/x", 0x81A4, 0}, EINVAL},
        {"magic directory", dir.get(), {"n", "////pkg/x", 0x41ED, 0}, EOPNOTSUPP},
        {"no type", dir.get(), {"n", "////pkg/x", 0x01A4, 0}, EINVAL},
        {"outside", outside.get(), {"n", "////pkg/x", 0x81A4, 0}, ENOTTY},
        {"not a directory", file.get(), {"n", "////pkg/x", 0x81A4, 0}, ENOTDIR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_EQ(-1, vefs_create_mfile(c.dirfd, &c.record));
        EXPECT_EQ(c.err, errno);
    }
    EXPECT_EQ(-1, vefs_create_mfile(dir.get(), nullptr));
    EXPECT_EQ(EFAULT, errno);
    // None of the refused requests left an entry "n".
    EXPECT_NE(0, access((priv(102) + "/dir/n").c_str(), F_OK));

    // The root itself: the entry lands in the private root.
    record.name = "top";
    // A descriptor of VE_ROOT itself puts the entry straight into the private root.
    ASSERT_EQ(0, vefs_create_mfile(root.get(), &record)) << strerror(errno);
    expect_entry(priv(102) + "/top", Kind::kShortcut, "////pkg/x", 0644, 0, 0, -1);
}

}  // namespace
