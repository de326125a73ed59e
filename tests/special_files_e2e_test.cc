// Something other than a regular file where the programs expect one (a
// FIFO, a directory, a symbolic link to a FIFO), and locks that cannot be
// taken: every run ends at once with the cause, as for an unreadable file,
// and a lock is reported as held by another copy only when it is.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/kqcache_fixture.h"

namespace kqcache_e2e {
namespace {

const char kConf[] = "/etc/sysconfig/kq-scripts/101.conf";
const char kPkgsetConf[] = "/kq/template/centos-5/conf/centos-5.conf.default";

// Every run is stopped after this many seconds (status 124), so that a
// program that blocks fails its case instead of hanging the test.
const std::vector<std::string> kTimeout = {"timeout", "30"};

enum class Kind { kFifo, kDirectory, kLinkToFifo };

const char *KindName(Kind kind) {
    switch (kind) {
        case Kind::kFifo:
            return "FIFO";
        case Kind::kDirectory:
            return "directory";
        case Kind::kLinkToFifo:
            return "link to a FIFO";
    }
    return "?";
}

// Puts `kind` at the host path `path`, replacing what is there; the FIFO a
// link names lies next to it, or in the parent directory when asked.
bool PlaceSpecial(const std::string &path, Kind kind, bool fifo_in_parent) {
    unlink(path.c_str());
    switch (kind) {
        case Kind::kFifo:
            return mkfifo(path.c_str(), 0644) == 0;
        case Kind::kDirectory:
            return mkdir(path.c_str(), 0755) == 0;
        case Kind::kLinkToFifo: {
            size_t slash = path.rfind('/');
            std::string target = (fifo_in_parent ? "../" : "") + path.substr(slash + 1) + ".fifo";
            std::string fifo = path.substr(0, slash + 1) + target;
            return mkfifo(fifo.c_str(), 0644) == 0 && symlink(target.c_str(), path.c_str()) == 0;
        }
    }
    return false;
}

// Whether `kind` still stands at `path`.
bool StillThere(const std::string &path, Kind kind) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    switch (kind) {
        case Kind::kFifo:
            return S_ISFIFO(st.st_mode);
        case Kind::kDirectory:
            return S_ISDIR(st.st_mode);
        case Kind::kLinkToFifo:
            return S_ISLNK(st.st_mode);
    }
    return false;
}

// Containers 101 and 102 with 20 files each, the named cache "base" that
// 102 uses and the package set centos-5/default made of 101's files.
bool MakeHost(TestHost &h) {
    if (!h.ok() || h.Add(101).empty() || h.Add(102).empty()) return false;
    kqsim::FillSpec fill;
    fill.ids = {101, 102};
    fill.files = 20;
    fill.seed = 5;
    if (kqsim::fill_containers(h.host(), fill) != 0) return false;
    if (kqsim::build_named_cache(h.host(), {"base", 101, {"/usr"}}) != 0) return false;
    if (kqsim::attach_named_cache(h.host(), 102, "base") != 0) return false;
    kqsim::PackageSetSpec pkgset;
    pkgset.pkgset = "centos-5";
    pkgset.version = "default";
    pkgset.compatible = {"centos-5"};
    pkgset.from = 101;
    pkgset.packages = {{"bash", "", {"/usr"}}};
    return kqsim::build_package_set(h.host(), pkgset) == 0;
}

TEST(SpecialFiles, RefusedWithoutBlockingWhereAFileBelongs) {
    const std::string not_conf = M("%s is not a regular file.", kConf);
    const std::string no_global = M("/etc/sysconfig/kq is not a regular file.") +
                                  M("Unable to read Tessary configuration from /etc/sysconfig/kq.");
    const std::string kqctl_open =
        M("kqctl_conf_open: Unable to open %s: not a regular file\n", kConf);
    struct Case {
        std::string place;  // in-run path; "SPOOL" names 101's cache-area task
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string err;  // "WALK": 101's walk lines only
    };
    const std::vector<Case> cases = {
        {"/etc/sysconfig/kq", "kqcache", {"101"}, 16, no_global},
        {"/etc/sysconfig/kq", "kquncache", {"102", "base"}, 16, no_global},
        {"/etc/sysconfig/kq", "kqpkglink", {"101", "centos-5/default"}, 16, no_global},
        {kConf, "kqcache", {"-v", "-v", "101"}, 3, kqctl_open},
        {kConf,
         "kquncache",
         {"101", "base"},
         7,
         not_conf + M("Unable to read configuration for VE 101 from %s.", kConf)},
        {kConf,
         "kqpkglink",
         {"101", "centos-5/default"},
         255,
         kqctl_open.substr(0, kqctl_open.size() - 1)},
        {kPkgsetConf,
         "kqpkglink",
         {"101", "centos-5/default"},
         252,
         M("%s is not a regular file.", kPkgsetConf) +
             M("Unable to open configuration file for centos-5/default (%s)", kPkgsetConf)},
        {"/kq/lock/kqcache.lck",
         "kqcache",
         {"101"},
         1,
         M("/kq/lock/kqcache.lck is not a regular file")},
        {"/kq/lock/101.lck",
         "kqcache",
         {"101"},
         3,
         M("/kq/lock/101.lck is not a regular file") + M("Failed to lock Container 101\n")},
        {"/kq/lock/101.lck",
         "kquncache",
         {"101", "base"},
         3,
         M("/kq/lock/101.lck is not a regular file") + M("Failed to lock Container 101")},
        {"SPOOL", "kqcache", {"-v", "-v", "101"}, 0, ""},
        {"/kq/private/101/fs/root/idx/._kqlnk_.", "kqcache", {"-v", "101"}, 0, "WALK"},
    };
    for (Kind kind : {Kind::kFifo, Kind::kDirectory, Kind::kLinkToFifo}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(KindName(kind)) + " as " + c.place + " for " + c.program +
                         " " + Join(c.args));
            TestHost h;
            ASSERT_TRUE(MakeHost(h)) << kqsim::last_error();
            std::string place = c.place;
            std::string expected = c.err;
            if (c.place == "SPOOL") {
                std::string task = h.Uuid(101) + ".cachearea";
                place = "/var/spool/corvanta/kqcache/" + task;
                ASSERT_EQ(mkdir(h.Path("/var/spool/corvanta/kqcache").c_str(), 0755), 0);
                expected = M("%s is not a regular file", place.c_str()) +
                           M("Unexpected file in spool directory: %s, ignoring and deleting...\n",
                             task.c_str()) +
                           Walk(101, 20);
            }
            if (c.err == "WALK") {
                // An indexed directory (set-user-ID bit) of the private area.
                std::string dir = h.Path("/kq/private/101/fs/root/idx");
                ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
                ASSERT_EQ(chmod(dir.c_str(), 04755), 0);
                expected = Walk(101, 20);
            }
            // A FIFO in the spool would be one more file it drops.
            ASSERT_TRUE(PlaceSpecial(h.Path(place), kind, c.place == "SPOOL"));

            kqsim::RunResult r = h.RunProgram(c.program, c.args, kTimeout);
            EXPECT_EQ(r.status, c.status) << Show(r);
            EXPECT_EQ(r.err, expected);
            // The spool drops what is not a task; elsewhere nothing took
            // the entry's place.
            if (c.place == "SPOOL") {
                EXPECT_EQ(h.Spool(), std::vector<std::string>{});
            } else {
                EXPECT_TRUE(StillThere(h.Path(place), kind));
            }
        }
    }
}

// The global lock of kqcache that cannot be written gives its cause alone;
// one held by a living process gives "Another copy ...".  Exit status 1
// in every case.
TEST(SpecialFiles, GlobalLockFailureNamesItsCause) {
    // Fills the lock directory (a tmpfs of one page in the run's mount
    // namespace) before kqcache starts.
    const std::vector<std::string> full_lock_dir = {
        "timeout", "30", "sh", "-c",
        "mount -t tmpfs -o size=4k kqlock /kq/lock && { cat /dev/zero >/kq/lock/fill 2>/dev/null; "
        "exec \"$0\" \"$@\"; }"};
    struct Case {
        std::string name;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"no lock directory", "Unable to create temporary lock file: No such file or directory\n"},
        {"no space", "Unable to write temporary lock file: No space left on device\n"},
        {"held", M("Another copy of kqcache seems to be running...\nPlease try later!")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestHost h;
        ASSERT_TRUE(MakeHost(h)) << kqsim::last_error();
        std::vector<std::string> prefix = kTimeout;
        if (c.name == "no lock directory") {
            ASSERT_EQ(rmdir(h.Path("/kq/lock").c_str()), 0);
        }
        if (c.name == "no space") prefix = full_lock_dir;
        if (c.name == "held") {
            ASSERT_TRUE(h.WriteLock("kqcache.lck", getpid()));
        }
        kqsim::RunResult r = h.Run({"101"}, prefix);
        EXPECT_EQ(r.status, 1) << Show(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(h.Log().empty()) << "nothing mounted";
    }
}

}  // namespace
}  // namespace kqcache_e2e
