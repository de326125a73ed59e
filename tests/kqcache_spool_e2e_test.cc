// kqcache end to end: runs with --skiplock that find the cache held by
// another run leave delete and cache-area tasks in the spool; the run that
// holds the cache takes them, and deletes tasks it cannot take.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/kqcache_fixture.h"

namespace kqcache_e2e {
namespace {

const std::string kSpool = "/var/spool/corvanta/kqcache/";


// The first run caches 101 and 102 so that both have cache areas; /new/file is then written into
// u1's area so that a later cache-area pass for 101 has something to restore.
TEST(KqcacheSpool, SkiplockRunsSpoolForTheHolder) {
    TestHost h;
    // 103 is only a target for runs that cannot be spooled, and 104 is the container of the later
    // run that takes the lock.
    const std::string u1 = h.Add(101), u2 = h.Add(102);
    h.Add(103);
    h.Add(104);
    const std::string f = Bytes(3000, 40), restored = Bytes(2600, 41);
    // The same content in 101 and 102 gives the first run an identical pair to cache, so Uses
    // shows two uses before the spooled tasks run.
    ASSERT_TRUE(h.ok() && h.Write({101, 102}, "/f", f));
    kqsim::RunResult r = h.Run({"101", "102"});
    ASSERT_EQ(r.status, 0) << Show(r);
    ASSERT_TRUE(WriteFile(h.Area(u1, "/new/file"), restored));
    // Clears what the first run logged before the --skiplock runs start.
    ASSERT_EQ(kqsim::clear_log(h.host()), 0);

    // Another run (this test process) holds the cache.
    ASSERT_TRUE(h.WriteLock("kqcache.lck", getpid()));
    // A task's file name is the container's UUID plus a suffix: .cachearea for a cache-area task,
    // .delete for a destroy task.
    const std::string ca1 = u1 + ".cachearea", ca2 = u2 + ".cachearea", del2 = u2 + ".delete";
    // One --skiplock run with its expected status, standard error and sorted spool listing; all
    // steps share h, so each listing includes what earlier steps left.
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string err;
        std::vector<std::string> spool;
    };
    // Trace: step 1 spools u1.cachearea; step 2 adds u2.cachearea silently (no -v); step 3's
    // --delete replaces u2.cachearea with u2.delete; step 4 is refused because the delete task is
    // there; steps 5 and 6 cannot be spooled and print 3 and 2; step 7, without --skiplock, exits
    // with 1.
    const std::vector<Step> steps = {
        {{"--skiplock", "-v", "-r", "101"}, 0,
         M("Task to process Cache area was scheduled: %s\n", (kSpool + ca1).c_str()), Sorted({ca1})},
        {{"--skiplock", "-r", "102"}, 0, "", Sorted({ca1, ca2})},
        {{"--skiplock", "-v", "--delete", "102"}, 0, M("Destroy task scheduled: %s\n", (kSpool + del2).c_str()),
         Sorted({ca1, del2})},
        {{"--skiplock", "-r", "102"}, 0,
         M("Unable to add %s - %s is already here.\n", (kSpool + ca2).c_str(), (kSpool + del2).c_str()),
         Sorted({ca1, del2})},
        {{"--skiplock", "103"}, 0, M("Unable to spool task with sction %d yet (?)\n", 3), Sorted({ca1, del2})},
        {{"--skiplock", "-C", "103"}, 0, M("Unable to spool task with sction %d yet (?)\n", 2), Sorted({ca1, del2})},
        {{"103"}, 1, "Another copy of kqcache seems to be running...\nPlease try later!\n", Sorted({ca1, del2})},
    };
    // After every step, no container is mounted and the lock directory holds only this process's
    // lock, so the --skiplock runs neither mount nor lock.
    for (const Step &s : steps) {
        SCOPED_TRACE("kqcache " + Join(s.args));
        r = h.Run(s.args);
        EXPECT_EQ(r.status, s.status) << Show(r);
        EXPECT_EQ(r.err, s.err);
        EXPECT_EQ(h.Spool(), s.spool);
        EXPECT_TRUE(h.Mounts().empty()) << "a run without the cache left a container mounted";
        EXPECT_EQ(Files(h.Path("/kq/lock")), std::vector<std::string>{"/kqcache.lck"});
    }
    // A cache-area task holds the container number and a newline; a destroy task is an empty
    // regular file.
    EXPECT_EQ(ReadFile(h.Path(kSpool + ca1)), "101\n");
    struct stat st;
    ASSERT_EQ(lstat(h.Path(kSpool + del2).c_str(), &st), 0);
    // Masking with 07777 drops the file-type bits, so only the permission bits are compared with
    // 0400.
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 07777) == 0400) << std::oct << st.st_mode;
    // Still the two uses of /f made by the first run.
    EXPECT_EQ(Uses(h).size(), 2u) << "a run without the cache changed the database";

    // The holder's run (here a later one that takes the lock) takes the
    // tasks in its first spool pass and processes them after its own.
    ASSERT_EQ(unlink(h.Path("/kq/lock/kqcache.lck").c_str()), 0);
    // With the lock gone, this run takes it and so becomes the holder that processes the spool.
    r = h.Run({"-v", "104"});
    EXPECT_EQ(r.status, 0) << Show(r);
    const std::string take_del = M("Spool: will destroy VE with UUID %s\n", u2.c_str());
    const std::string take_ca = M("Spool: will process cache area UUID %s for VE%d\n", u1.c_str(), 101);
    const std::string rest = Walk(104, 0) + VcLine(u1, 101) + SubdirLine(u1, 101, "___");
    // Both orders of the two "Spool:" lines are accepted; after them come 104's own walk and then
    // the cache-area lines for u1.
    EXPECT_TRUE(r.err == take_del + take_ca + rest || r.err == take_ca + take_del + rest) << r.err;
    EXPECT_TRUE(h.Spool().empty());
    // The destroy task removed u2's cache area.
    EXPECT_FALSE(Exists(h.Path("/kq/template/vc/" + u2)));
    // 102's use went with its deletion, and the restored /new/file now counts as a use of 101.
    EXPECT_EQ(Uses(h), Sorted({Use("/f", f, 101), Use("/new/file", restored, 101)}));
    // 102's UUID row was removed, and 104 gained one from its own run.
    EXPECT_EQ(Query(h, "SELECT vpsid, uuid FROM uuids ORDER BY vpsid;"),
              (std::vector<std::string>{"101|" + u1, "104|" + h.Uuid(104)}));
}

// Tasks that cannot be taken are reported and deleted, never retried.
TEST(KqcacheSpool, TasksThatCannotBeTakenAreDeleted) {
    // u9 belongs to no container; each case spools one task named with it. kUuid101 is fixed so
    // that the rename message can be predicted.
    const std::string u9 = "0b9e5a3c-1d2f-4e6a-8b7c-9d0e1f2a3b4c";
    const std::string kUuid101 = "11111111-2222-4333-8444-555555555555";
    const std::string spooled = "/var/spool/corvanta/kqcache/";
    auto unexpected = [](const std::string &name) {
        return M("Unexpected file in spool directory: %s, ignoring and deleting...\n", name.c_str());
    };
    struct Case {
        std::string what, name, content, err;
    };
    const std::string ca9 = u9 + ".cachearea";
    // A rejected task's expected standard error ends with the "Unexpected file" line. The only
    // silent case is a destroy task for u9, which is taken even though no container has that UUID.
    const std::vector<Case> cases = {
        {"renamed container", ca9, "101\n",
         M("VE%d was renamed: UUID %s from %s,\nwhile scheduled %s", 101, kUuid101.c_str(),
           "/etc/sysconfig/kq-scripts/101.conf", (spooled + ca9).c_str()) +
             unexpected(ca9)},
        {"no number", ca9, "abc\n", M("Unable to read VEID from %s\n", (spooled + ca9).c_str()) + unexpected(ca9)},
        {"no configuration", ca9, "999\n",
         M("kqctl_conf_open: %s\n",
           "Unable to open /etc/sysconfig/kq-scripts/999.conf: No such file or directory") +
             M("Unable to load Virtual Environment config for VEID %d (%s)\n", 999, (spooled + ca9).c_str()) +
             unexpected(ca9)},
        {"no UUID in the configuration", ca9, "102\n",
         M("Unable to read UUID from %s according to %s\n", "/etc/sysconfig/kq-scripts/102.conf",
           (spooled + ca9).c_str()) +
             unexpected(ca9)},
        {"a person's file", "notes.txt", "remember\n", unexpected("notes.txt")},
        {"short UUID", "0b9e5a3c-1d2f.delete", "", unexpected("0b9e5a3c-1d2f.delete")},
        {"dashes misplaced", "0b9e5a3c1-d2f-4e6a-8b7c-9d0e1f2a3b4c.cachearea", "101\n",
         unexpected("0b9e5a3c1-d2f-4e6a-8b7c-9d0e1f2a3b4c.cachearea")},
        {"delete task of a container gone", u9 + ".delete", "", ""},
    };
    // A fresh host per case, so the spool and cache areas start empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestHost h;
        h.Add(101, ContainerOpts().Uuid(kUuid101));
        h.Add(102, ContainerOpts().NoUuid());
        ASSERT_TRUE(h.ok());
        ASSERT_TRUE(WriteFile(h.Path(spooled + c.name), c.content));
        ASSERT_TRUE(WriteFile(h.Area(u9, "/x"), "x"));
        kqsim::RunResult r = h.Run({"101"});
        EXPECT_EQ(r.status, 0) << Show(r);
        EXPECT_EQ(r.err, c.err);
        // Empty in every case: a task that cannot be taken is deleted, not kept for a retry.
        EXPECT_TRUE(h.Spool().empty()) << Join(h.Spool());
        EXPECT_EQ(Exists(h.Path("/kq/template/vc/" + u9)), c.name != u9 + ".delete");
        EXPECT_EQ(h.Uuid(102), "");
        // The run releases its lock before it exits.
        EXPECT_TRUE(Files(h.Path("/kq/lock")).empty());
    }
}

// Waits until `path` exists; false after about five seconds.
bool WaitFor(const std::string &path) {
    // 20000 polls with 250 µs sleeps give about five seconds, plus the time spent in Exists.
    for (int i = 0; i < 20000; i++) {
        if (Exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    return false;
}

// A real holder: tasks spooled while it works are taken by its passes.  It
// is stopped while it caches its first container's files (its database
// transaction open, the spool lock free) and the --skiplock runs go then.
TEST(KqcacheSpool, HoldingRunTakesTasksSpooledMeanwhile) {
    TestHost h;
    const std::string u1 = h.Add(101);
    h.Add(102);
    const std::string u3 = h.Add(103), u4 = h.Add(104);
    // 300 files each in 101 and 102 keep the holder busy caching 101, so it can be stopped there.
    kqsim::FillSpec fill;
    fill.ids = {101, 102};
    fill.files = 300;
    const std::string restored = Bytes(4000, 42);
    ASSERT_TRUE(h.ok() && kqsim::fill_containers(h.host(), fill) == 0) << kqsim::last_error();
    // u3's area holds a file for the destroy task to remove, and u4's holds /r for the cache-area
    // task to restore.
    ASSERT_TRUE(WriteFile(h.Area(u3, "/old"), "old") && WriteFile(h.Area(u4, "/r"), restored));

    kqsim::RunResult holder;
    // holder is written only by this thread and read only after join.
    std::thread runner([&] { holder = h.Run({"101", "102"}); });
    // u1's area appears once the holder starts caching 101's files; the holder's pid is then read
    // from its lock file.
    ASSERT_TRUE(WaitFor(h.Area(u1, "")));
    // atol returns 0 on text that is not a number, which ASSERT_GT rejects.
    long pid = atol(ReadFile(h.Path("/kq/lock/kqcache.lck")).c_str());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    kqsim::RunResult del = h.Run({"--skiplock", "-d", "103"});
    kqsim::RunResult area = h.Run({"--skiplock", "-r", "104"});
    // The spool is read while the holder is stopped, before any pass of the holder can take the
    // tasks.
    std::vector<std::string> spool = h.Spool();
    kill(static_cast<pid_t>(pid), SIGCONT);
    runner.join();

    EXPECT_EQ(del.status, 0) << Show(del);
    EXPECT_EQ(del.err, "");
    EXPECT_EQ(area.status, 0) << Show(area);
    EXPECT_EQ(area.err, "");
    // Both --skiplock runs spooled their tasks without printing, because neither passes -v.
    EXPECT_EQ(spool, Sorted({u3 + ".delete", u4 + ".cachearea"}));
    EXPECT_EQ(holder.status, 0) << Show(holder);
    // Without -v, the holder prints only the lines for u4's cache area; its destroy task and its
    // own containers print nothing.
    EXPECT_EQ(holder.err, VcLine(u4, 104) + SubdirLine(u4, 104, "___"));
    EXPECT_TRUE(h.Spool().empty());
    EXPECT_FALSE(Exists(h.Path("/kq/template/vc/" + u3)));
    std::vector<std::string> uses = Uses(h);
    // /r from u4's area was restored as a use of 104.
    EXPECT_NE(std::find(uses.begin(), uses.end(), Use("/r", restored, 104)), uses.end());
    EXPECT_TRUE(Files(h.Path("/kq/lock")).empty());
}

}  // namespace
}  // namespace kqcache_e2e
