// kqcache end to end: caching the files that containers share, the size
// limit, layouts and file-system versions, mounting, and the walk's
// refusal to leave a container's tree.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/kqcache_fixture.h"

namespace kqcache_e2e {
namespace {

// The log expected of a caching run over 101 and 102 when neither is mounted beforehand: both
// mounts, then both unmounts, in id order.
const std::vector<std::string> kMountCycle12 = {"kqctl --skiplock mount 101", "kqctl --skiplock mount 102",
                                                "kqctl --skiplock umount 101", "kqctl --skiplock umount 102"};

// Two containers from one template in one run, a third in a later run.
TEST(KqcacheCache, SharedFilesOfTwoContainersThenAThird) {
    TestHost h;
    const std::string u1 = h.Add(101), u2 = h.Add(102), u3 = h.Add(103);
    const std::string big = Bytes(5000, 1), lib = Bytes(3000, 2), own = Bytes(4000, 3);
    const std::string conf1 = Bytes(2500, 4), conf2 = Bytes(2500, 5), small = Bytes(100, 6);
    // /etc/big is in all three containers and libx.so in 101 and 102. /opt/own is only in 101,
    // /etc/conf differs per container, and /etc/small is 100 bytes, below the 2048-byte default
    // limit.
    ASSERT_TRUE(h.ok() && h.Write({101, 102, 103}, "/etc/big", big) && h.Write({101, 102}, "/usr/lib/libx.so", lib) &&
                h.Write({101}, "/opt/own", own) && h.Write({101}, "/etc/conf", conf1) &&
                h.Write({102}, "/etc/conf", conf2) && h.Write({101, 102}, "/etc/small", small));

    // 103 is left out here so that a later run can find /etc/big in the database.
    kqsim::RunResult r = h.Run({"-v", "101", "102"});
    EXPECT_EQ(r.status, 0) << Show(r);
    // 4 and 3 are the numbers of each container's files above 2048 bytes: big, lib, own and conf
    // for 101; big, lib and conf for 102.
    EXPECT_EQ(r.err, Walk(101, 4) + Walk(102, 3));
    EXPECT_EQ(h.Log(), kMountCycle12);
    // No mounts remain: each container the run mounted was unmounted.
    EXPECT_TRUE(h.Mounts().empty());

    // The first container's file moved into its own cache directory, the
    // second's linked to that copy; files of one container, of different
    // content or too small stay as they are.
    EXPECT_EQ(Entry(h, 101, "/etc/big", big), "shortcut:" + LinkText(u1, "/etc/big"));
    EXPECT_EQ(Entry(h, 102, "/etc/big", big), "shortcut:" + LinkText(u2, "/etc/big"));
    EXPECT_EQ(Entry(h, 101, "/usr/lib/libx.so", lib), "shortcut:" + LinkText(u1, "/usr/lib/libx.so"));
    EXPECT_EQ(Entry(h, 102, "/usr/lib/libx.so", lib), "shortcut:" + LinkText(u2, "/usr/lib/libx.so"));
    // Both areas hold the same inode, so the shared content is stored once on disk.
    EXPECT_TRUE(SameFile(h.Area(u1, "/etc/big"), h.Area(u2, "/etc/big")));
    EXPECT_TRUE(SameFile(h.Area(u1, "/usr/lib/libx.so"), h.Area(u2, "/usr/lib/libx.so")));
    EXPECT_EQ(Entry(h, 101, "/opt/own", own), "file");
    EXPECT_EQ(Entry(h, 101, "/etc/conf", conf1), "file");
    EXPECT_EQ(Entry(h, 102, "/etc/conf", conf2), "file");
    EXPECT_EQ(Entry(h, 101, "/etc/small", small), "file");
    // 103 was not named in this run, so its copy is still a plain file.
    EXPECT_EQ(Entry(h, 103, "/etc/big", big), "file");
    const std::vector<std::string> area = {"/___/etc/big", "/___/usr/lib/libx.so"};
    EXPECT_EQ(Files(h.Path("/kq/template/vc/" + u1)), area);
    EXPECT_EQ(Files(h.Path("/kq/template/vc/" + u2)), area);
    EXPECT_EQ(Uses(h), Sorted({Use("/etc/big", big, 101), Use("/etc/big", big, 102),
                               Use("/usr/lib/libx.so", lib, 101), Use("/usr/lib/libx.so", lib, 102)}));
    // Two file rows for four uses: one per distinct content.
    EXPECT_EQ(Query(h, "SELECT count(*) FROM files;"), std::vector<std::string>{"2"});
    EXPECT_EQ(Query(h, "SELECT vpsid, uuid FROM uuids ORDER BY vpsid;"),
              (std::vector<std::string>{"101|" + u1, "102|" + u2}));

    // A later run finds the file in the database and links the third
    // container's copy to the existing cache file.
    r = h.Run({"103"});
    // Without -v the run prints nothing; /etc/big is found in the database, so no new file row is
    // made.
    EXPECT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Entry(h, 103, "/etc/big", big), "shortcut:" + LinkText(u3, "/etc/big"));
    EXPECT_TRUE(SameFile(h.Area(u3, "/etc/big"), h.Area(u1, "/etc/big")));
    EXPECT_EQ(Uses(h), Sorted({Use("/etc/big", big, 101), Use("/etc/big", big, 102), Use("/etc/big", big, 103),
                               Use("/usr/lib/libx.so", lib, 101), Use("/usr/lib/libx.so", lib, 102)}));
    EXPECT_EQ(Query(h, "SELECT count(*) FROM files;"), std::vector<std::string>{"2"});
}

// Files of exactly the limit stay; one byte more is cached.
TEST(KqcacheCache, SizeLimitBoundary) {
    // Each case is the limit arguments and the limit they set: the default 2048, -s 100, and
    // --size-limit 0, where "at" is empty and "above" is one byte.
    const std::vector<std::pair<std::vector<std::string>, size_t>> cases = {
        {{}, 2048}, {{"-s", "100"}, 100}, {{"--size-limit", "0"}, 0}};
    for (const auto &[limit_args, limit] : cases) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        TestHost h;
        const std::string u1 = h.Add(101), u2 = h.Add(102);
        const std::string at = Bytes(limit, 7), above = Bytes(limit + 1, 8);
        ASSERT_TRUE(h.ok() && h.Write({101, 102}, "/s/at", at) && h.Write({101, 102}, "/s/above", above));
        std::vector<std::string> args = limit_args;
        // The limit arguments come before -v and the container ids.
        args.insert(args.end(), {"-v", "101", "102"});
        kqsim::RunResult r = h.Run(args);
        EXPECT_EQ(r.status, 0) << Show(r);
        // Each container reports 1, since only "above" exceeds the limit.
        EXPECT_EQ(r.err, Walk(101, 1) + Walk(102, 1));
        EXPECT_EQ(Entry(h, 101, "/s/at", at), "file");
        EXPECT_EQ(Entry(h, 102, "/s/at", at), "file");
        EXPECT_EQ(Entry(h, 101, "/s/above", above), "shortcut:" + LinkText(u1, "/s/above"));
        EXPECT_EQ(Entry(h, 102, "/s/above", above), "shortcut:" + LinkText(u2, "/s/above"));
        EXPECT_EQ(Uses(h), Sorted({Use("/s/above", above, 101), Use("/s/above", above, 102)}));
    }
}

// A file with two names is never cached; the others of its kind are.
TEST(KqcacheCache, HardLinkedFilesSkipped) {
    TestHost h;
    const std::string u1 = h.Add(101), u2 = h.Add(102), u3 = h.Add(103);
    const std::string a = Bytes(3000, 9);
    ASSERT_TRUE(h.ok() && h.Write({101, 102, 103}, "/h/a", a));
    // Gives 101's file a second name, /h/b, so its link count becomes two.
    ASSERT_EQ(link(h.File(101, "/h/a").c_str(), h.File(101, "/h/b").c_str()), 0);
    kqsim::RunResult r = h.Run({"101", "102", "103"});
    EXPECT_EQ(r.status, 0) << Show(r);
    const std::string ma = M("Hardlinks found %s!\n", "/kq/private/101/fs/root/h/a");
    const std::string mb = M("Hardlinks found %s!\n", "/kq/private/101/fs/root/h/b");
    // The walk may meet the two names in either order, so either message order is accepted.
    EXPECT_TRUE(r.err == ma + mb || r.err == mb + ma) << r.err;
    EXPECT_EQ(Entry(h, 101, "/h/a", a), "file");
    EXPECT_TRUE(SameFile(h.File(101, "/h/a"), h.File(101, "/h/b")));
    // 102 and 103 still share the content and are cached together, while 101 gets no area
    // directory at all.
    EXPECT_EQ(Entry(h, 102, "/h/a", a), "shortcut:" + LinkText(u2, "/h/a"));
    EXPECT_EQ(Entry(h, 103, "/h/a", a), "shortcut:" + LinkText(u3, "/h/a"));
    EXPECT_FALSE(Exists(h.Path("/kq/template/vc/" + u1)));
    EXPECT_EQ(Uses(h), Sorted({Use("/h/a", a, 102), Use("/h/a", a, 103)}));
}

// An existing cache path (here a directory) makes the file busy.
TEST(KqcacheCache, ExistingCachePathIsBusy) {
    TestHost h;
    const std::string u1 = h.Add(101), u2 = h.Add(102);
    const std::string f = Bytes(3000, 10);
    ASSERT_TRUE(h.ok() && h.Write({101, 102}, "/d/f", f));
    // Writing a file inside puts a directory where 101's cache path for /d/f would go.
    ASSERT_TRUE(WriteFile(h.Area(u1, "/d/f/inside"), "x"));
    kqsim::RunResult r = h.Run({"-v", "101", "102"});
    EXPECT_EQ(r.status, 0) << Show(r);
    // 101 reports /d/f busy and ends with 0, and 102 then walks its one file. Neither copy is
    // changed, and no use is recorded.
    EXPECT_EQ(r.err, WalkStart(101) + M("Path %s in Container %d is busy. Skipping...\n", "/d/f", 101) +
                         WalkEnd(101, 0) + Walk(102, 1));
    EXPECT_EQ(Entry(h, 101, "/d/f", f), "file");
    EXPECT_EQ(Entry(h, 102, "/d/f", f), "file");
    EXPECT_TRUE(Uses(h).empty());
}

// Layouts 0 to 4 and the file-system versions: the walk and the entry that
// the file system makes follow the "VERSION" link.
TEST(KqcacheCache, LayoutsAndFileSystemVersions) {
    struct Case {
        int layout;
        std::string fs;
        bool v4;       // the KQFS version 4 walk
        int warning;   // version printed in the warning, or 1 for none
    };
    // Only VERSION "005.004" with layout 3 or 4 gets the version 4 walk. "005.0040" with its extra
    // digit does not match. The expected warning numbers are 0 for 005.005 and 005.0040, 2 for
    // 005.002, and -3 for an empty VERSION.
    const std::vector<Case> cases = {
        {4, "005.004", true, 1},   {3, "005.004", true, 1},   {3, "005.003", false, 1},
        {4, "005.003", false, 1},  {0, "005.003", false, 1},  {4, "005.005", false, 0},
        {4, "005.0040", false, 0}, {4, "005.002", false, 2},  {3, "", false, -3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("layout " + std::to_string(c.layout) + ", VERSION '" + c.fs + "'");
        TestHost h;
        const std::string u1 = h.Add(101, ContainerOpts().Layout(c.layout).Fs(c.fs));
        const std::string u2 = h.Add(102, ContainerOpts().Layout(c.layout).Fs(c.fs));
        const std::string f = Bytes(3000, 11);
        ASSERT_TRUE(h.ok() && h.Write({101, 102}, "/bin/f", f));
        kqsim::RunResult r = h.Run({"-v", "101", "102"});
        EXPECT_EQ(r.status, 0) << Show(r);
        std::string warnings;
        // Each container prints its own warning, 101 first, before any walk output.
        for (int id : {101, 102})
            if (c.warning != 1)
                warnings += M("WARNING: KQFS VERSION (%d) for Container %d is not supported\nFiles in COW area will "
                              "not be cached!\n",
                              c.warning, id);
        EXPECT_EQ(r.err, warnings + Walk(101, 1, c.v4) + Walk(102, 1, c.v4));
        // Only 005.004 gives a shortcut entry; every other VERSION, including those that print the
        // warning, is still expected to be cached through a symlink.
        const std::string kind = c.fs == "005.004" ? "shortcut:" : "symlink:";
        EXPECT_EQ(Entry(h, 101, "/bin/f", f), kind + LinkText(u1, "/bin/f"));
        EXPECT_EQ(Entry(h, 102, "/bin/f", f), kind + LinkText(u2, "/bin/f"));
        EXPECT_EQ(Uses(h), Sorted({Use("/bin/f", f, 101), Use("/bin/f", f, 102)}));
    }
}

// Layout 5 and above: reported and skipped, its neighbours still cached;
// an undetectable layout stops a caching run during preparation.
TEST(KqcacheCache, UnsupportedAndUnknownLayouts) {
    {
        TestHost h;
        const std::string u1 = h.Add(101), u3 = h.Add(103);
        // The UUID of 102 is not needed, since its layout 5 makes the run skip it.
        h.Add(102, ContainerOpts().Layout(5));
        const std::string f = Bytes(3000, 12);
        ASSERT_TRUE(h.ok() && h.Write({101, 102, 103}, "/f", f));
        kqsim::RunResult r = h.Run({"-v", "101", "102", "103"});
        EXPECT_EQ(r.status, 0) << Show(r);
        // 102's warning comes before 101's walk, and 102 is never mounted, as the log shows.
        EXPECT_EQ(r.err, M("WARNING: Unsupported layout (%d) for Container %d, skipping...\n", 5, 102) +
                             Walk(101, 1) + M("Skip Container %d with action None!\n", 102) + Walk(103, 1));
        EXPECT_EQ(h.Log(), (std::vector<std::string>{"kqctl --skiplock mount 101", "kqctl --skiplock mount 103",
                                                     "kqctl --skiplock umount 101", "kqctl --skiplock umount 103"}));
        EXPECT_EQ(Entry(h, 102, "/f", f), "file");
        EXPECT_EQ(Entry(h, 101, "/f", f), "shortcut:" + LinkText(u1, "/f"));
        EXPECT_EQ(Entry(h, 103, "/f", f), "shortcut:" + LinkText(u3, "/f"));
    }
    {
        TestHost h;
        // A layout of -1 is set up as one that cannot be detected.
        h.Add(101, ContainerOpts().Layout(-1));
        h.Add(102);
        ASSERT_TRUE(h.ok());
        // 102 is named first and is mounted and unmounted before 101's layout stops the run with
        // status 3. The empty /kq/lock directory shows that no lock was left behind.
        kqsim::RunResult r = h.Run({"102", "101"});
        EXPECT_EQ(r.status, 3) << Show(r);
        EXPECT_EQ(r.err, M("Unable to detect Container %d layout!\n", 101));
        EXPECT_EQ(h.Log(), (std::vector<std::string>{"kqctl --skiplock mount 102", "kqctl --skiplock umount 102"}));
        EXPECT_TRUE(Files(h.Path("/kq/lock")).empty());
    }
}

// A container mounted before the run stays mounted; one that the run
// mounted is unmounted after its walk, and a failed unmount is reported.
TEST(KqcacheCache, MountedBeforeStaysMountedByRunIsUnmounted) {
    struct Case {
        std::string what, failure;
        int failure_status, status;
        std::string err;
        std::vector<std::string> log;
        std::vector<int> mounts;
        bool cached;
    };
    // 101 is mounted before each run, so the log only ever holds 102's mount and unmount.
    const std::vector<std::string> cycle = {"kqctl --skiplock mount 102", "kqctl --skiplock umount 102"};
    // A failed unmount still ends with status 0 and caching done, but leaves 102 mounted. A failed
    // mount gives status 3, logs no unmount and caches nothing, not even 101.
    const std::vector<Case> cases = {
        {"no failure", "", 0, 0, "", cycle, {101}, true},
        {"umount fails", "kqctl.umount", 3, 0, "kqctl: simulated failure (status 3)\n" + M("Failed to UMOUNT Container 102\n"),
         cycle, {101, 102}, true},
        {"mount fails", "kqctl.mount", 2, 3, "kqctl: simulated failure (status 2)\n" + M("Failed to mount Container 102\n"),
         {"kqctl --skiplock mount 102"}, {101}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestHost h;
        const std::string u1 = h.Add(101, ContainerOpts().Mounted()), u2 = h.Add(102);
        const std::string f = Bytes(4096, 13);
        ASSERT_TRUE(h.ok() && h.Write({101, 102}, "/var/f", f));
        if (!c.failure.empty()) {
            // Makes the named kqctl subcommand fail with the given exit status.
            ASSERT_EQ(kqsim::set_command_failure(h.host(), c.failure, c.failure_status), 0);
        }
        kqsim::RunResult r = h.Run({"101", "102"});
        EXPECT_EQ(r.status, c.status) << Show(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(h.Log(), c.log);
        EXPECT_EQ(h.Mounts(), c.mounts);
        EXPECT_EQ(Entry(h, 101, "/var/f", f), c.cached ? "shortcut:" + LinkText(u1, "/var/f") : "file");
        EXPECT_EQ(Entry(h, 102, "/var/f", f), c.cached ? "shortcut:" + LinkText(u2, "/var/f") : "file");
        // The lock directory is empty after every case, including the failing ones.
        EXPECT_TRUE(Files(h.Path("/kq/lock")).empty());
    }
}

// Symbolic links to directories, inside or out of the container, are not
// followed: nothing behind them is read, cached or changed.
TEST(KqcacheCache, SymlinkedDirectoriesNeverEntered) {
    for (const std::string fs : {"005.004", "005.003"}) {
        SCOPED_TRACE("VERSION " + fs);
        TestHost h;
        const std::string u1 = h.Add(101, ContainerOpts().Fs(fs)), u2 = h.Add(102, ContainerOpts().Fs(fs));
        const std::string a = Bytes(3000, 14), b = Bytes(6000, 15);
        // The outside directory lies in scratch(), beside the host rather than in any container.
        const std::string outside = h.scratch() + "/outside";
        ASSERT_TRUE(h.ok() && h.Write({101, 102}, "/ok/f", a) && h.Write({102}, "/data/f", b) &&
                    WriteFile(outside + "/f", b));
        // 101's /data points outside the tree at a copy of 102's /data/f content, so following the
        // link would find a duplicate.
        ASSERT_EQ(symlink(outside.c_str(), h.File(101, "/data").c_str()), 0);
        // A relative link of seven parent steps, enough to climb out of the container's root.
        ASSERT_EQ(symlink("../../../../../../..", h.File(101, "/up").c_str()), 0);
        // An absolute in-run path to 102's /data, which holds the same content as the outside
        // copy.
        ASSERT_EQ(symlink("/kq/private/102/fs/root/data", h.File(101, "/other").c_str()), 0);
        struct stat before;
        // stat follows links; the recorded inode is compared after the run.
        ASSERT_EQ(stat((outside + "/f").c_str(), &before), 0);

        kqsim::RunResult r = h.Run({"-v", "101", "102"});
        EXPECT_EQ(r.status, 0) << Show(r);
        // 101 reports only /ok/f; 102 reports /ok/f and /data/f.
        EXPECT_EQ(r.err, Walk(101, 1, fs == "005.004") + Walk(102, 2, fs == "005.004"));
        struct stat after;
        // lstat checks the outside file itself: still a regular file with the same inode and a
        // single link.
        ASSERT_EQ(lstat((outside + "/f").c_str(), &after), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode) && after.st_ino == before.st_ino && after.st_nlink == 1);
        EXPECT_EQ(ReadFile(outside + "/f"), b);
        // 102's /data/f finds no partner, because none of 101's links were followed.
        EXPECT_EQ(Entry(h, 102, "/data/f", b), "file");
        EXPECT_EQ(Files(h.Path("/kq/template/vc/" + u1)), std::vector<std::string>{"/___/ok/f"});
        EXPECT_EQ(Uses(h), Sorted({Use("/ok/f", a, 101), Use("/ok/f", a, 102)}));
    }
}

}  // namespace
}  // namespace kqcache_e2e
