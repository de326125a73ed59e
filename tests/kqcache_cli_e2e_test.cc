// kqcache end to end: the command line, exit statuses, message levels,
// the global configuration and the locks that keep runs apart.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/kqcache_fixture.h"

namespace kqcache_e2e {
namespace {

// Runs kqcache on a simulated host (TestHost) and checks its exit status, standard error, the log
// of kqctl commands, the lock directory and cache.db after each run. Most tests build a host with
// two empty containers and walk a table of argument lists and expected results. The tests cover
// refusals at the command line, message levels, a missing or partial configuration file, lock
// files left by other processes, and a real second run made while the first is paused with
// SIGSTOP. kUsage is computed once so that refusals can compare standard error exactly.
const std::string kUsage = Usage();

// A host with containers 101 (named "web") and 102, both empty.
void TwoEmptyContainers(TestHost *h) {
    // Naming 101 "web" lets cases such as "-v web" resolve to container 101.
    h->Add(101, ContainerOpts().Name("web"));
    h->Add(102);
    ASSERT_TRUE(h->ok()) << kqsim::last_error();
}

// One command line case; when `contains` is non-empty, `err` is ignored and only that substring is
// checked.
struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string err;       // exact standard error, unless `contains` is set
    std::string contains;  // texts left open: only this part is fixed
};

// Runs that end at the command line: nothing is locked, mounted or created.
TEST(KqcacheCli, CommandLineRefusalsAndInformation) {
    // The offending argument and a newline follow this prefix, e.g. "nosuch\n".
    const std::string no_name =
        "Not a number or valid Container name is used while Virtual Environment ID or valid name is expected: ";
    // Statuses by cause: 34 for a missing or bad container argument, 32 for a rejected size limit,
    // 31 for removed options, 255 when -d or --clean gets several containers, 1 for getopt errors
    // and conflicting actions, 0 for version and help. For example, "--vers" is taken as an
    // abbreviation of --version, and the trailing 101 is ignored.
    const std::vector<Refusal> cases = {
        {{}, 34, kUsage, ""},
        {{"-v", "--skiplock"}, 34, kUsage, ""},
        {{"nosuch"}, 34, no_name + "nosuch\n", ""},
        {{"0"}, 34, no_name + "0\n", ""},
        {{"101", "webx"}, 34, no_name + "webx\n", ""},
        {{"-s", "12k", "101"}, 32, "", "12k"},
        {{"-s", "-1", "101"}, 32, "", "-1"},
        {{"--size-limit", "2147483648", "101"}, 32, "", "2147483648"},
        {{"-n", "base", "101"}, 31,
         "Option --cache-name|-n has not use anymore.\nVirtual Environments are cached now using common global "
         "nameless cache.\nUnable to create cache base! Stopped!\n\n",
         ""},
        {{"-q", "--test", "101"}, 31, "Option --test|-t is not supported anymore. Stopped!\n\n", ""},
        {{"-d", "101", "102"}, 255, "One Container must be specified for delete\n", ""},
        {{"--clean", "101", "102"}, 255, "One Container must be specified for clean\n", ""},
        {{"-d", "-C", "101"}, 1, kUsage, ""},
        {{"-r", "-r", "101"}, 1, kUsage, ""},
        {{"-C", "--cachearea", "101"}, 1, kUsage, ""},
        {{"--bogus", "101"}, 1, "kqcache: unrecognized option '--bogus'\n" + kUsage, ""},
        {{"-x", "101"}, 1, "kqcache: invalid option -- 'x'\n" + kUsage, ""},
        {{"101", "-s"}, 1, "kqcache: option requires an argument -- 's'\n" + kUsage, ""},
        {{"--version"}, 0, "kqcache2 6.0.0-2\n", ""},
        {{"--vers", "101"}, 0, "kqcache2 6.0.0-2\n", ""},
        {{"-h"}, 0, kUsage, ""},
        {{"--help", "101"}, 0, kUsage, ""},
    };
    TestHost h;
    TwoEmptyContainers(&h);
    for (const Refusal &c : cases) {
        SCOPED_TRACE("kqcache " + Join(c.args));
        kqsim::RunResult r = h.Run(c.args);
        EXPECT_EQ(r.status, c.status) << Show(r);
        if (c.contains.empty()) {
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_NE(r.err.find(c.contains), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(Exists(h.Path("/kq/template/vc/cache.db"))) << "the database was created";
        EXPECT_TRUE(Files(h.Path("/kq/lock")).empty()) << "a lock file was left";
        EXPECT_TRUE(h.Log().empty()) << Join(h.Log());
    }
}

// Notes of obsolete options and the verbosity rule: -q silences all but
// errors from the point where it is given; one -v adds the detail level.
TEST(KqcacheCli, NotesAndMessageLevels) {
    // M applies the run's message formatting to the note text.
    const std::string force = M("Option --force|-f is not used anymore. Ignored.\n");
    const std::string comm = M("Option --comm-index|-c is not used anymore. Ignored.\n");
    const std::string append = M(
        "Option --append|-a is not used anymore.\nAll kqcache invocations append Container to the global cache "
        "now.\nOption is ignored.\n");
    // The order of options matters: "-q -f" hides the --force note, but "-f -q" prints it, because
    // -q acts only from its position onward. Three -v give the same output as one, and "-v -q" is
    // silent.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"101"}, ""},
        {{"-f", "101"}, force},
        {{"-q", "-f", "101"}, ""},
        {{"-f", "-q", "101"}, force},
        {{"-c", "7", "-a", "-o", "--skipoptimize", "101"}, comm + append},
        {{"-v", "101"}, Walk(101, 0)},
        {{"-v", "-v", "-v", "101"}, Walk(101, 0)},
        {{"-v", "-q", "101"}, ""},
        {{"--quiet", "--verbose", "-f", "101"}, ""},
        {{"-v", "web"}, Walk(101, 0)},
    };
    for (const auto &[args, err] : cases) {
        SCOPED_TRACE("kqcache " + Join(args));
        // A fresh host per case, because each successful run creates cache.db.
        TestHost h;
        TwoEmptyContainers(&h);
        kqsim::RunResult r = h.Run(args);
        EXPECT_EQ(r.status, 0) << Show(r);
        EXPECT_EQ(r.err, err);
        // Each successful run on 101 mounts and unmounts it once, and passes --skiplock because
        // kqcache holds its own lock.
        EXPECT_EQ(h.Log(), (std::vector<std::string>{"kqctl --skiplock mount 101", "kqctl --skiplock umount 101"}));
        EXPECT_TRUE(Files(h.Path("/kq/lock")).empty());
        EXPECT_TRUE(Exists(h.Path("/kq/template/vc/cache.db")));
    }
}

TEST(KqcacheCli, GlobalConfiguration) {
    {
        TestHost h;
        TwoEmptyContainers(&h);
        // Without the configuration file, the run stops with status 16 before locking or mounting.
        ASSERT_EQ(unlink(h.Path("/etc/sysconfig/kq").c_str()), 0);
        kqsim::RunResult r = h.Run({"101"});
        EXPECT_EQ(r.status, 16) << Show(r);
        EXPECT_EQ(r.err, M("Unable to read Tessary configuration from /etc/sysconfig/kq."));
        EXPECT_TRUE(h.Log().empty());
        EXPECT_TRUE(Files(h.Path("/kq/lock")).empty());
    }
    {
        // No TEMPLATE line: the default template directory is used.
        TestHost h;
        TwoEmptyContainers(&h);
        ASSERT_TRUE(WriteFile(h.Path("/etc/sysconfig/kq"), "# no template here\nOTHER=1\n"));
        kqsim::RunResult r = h.Run({"101"});
        EXPECT_EQ(r.status, 0) << Show(r);
        // A configuration without a TEMPLATE line still succeeds and falls back to /kq/template.
        EXPECT_EQ(r.err, M("Unable to read TEMPLATE= from /etc/sysconfig/kquse default: /kq/template"));
        EXPECT_TRUE(Exists(h.Path("/kq/template/vc/cache.db")));
    }
}

// The ID of a process that has ended.
long DeadPid() {
    // The child exits at once and is reaped, so its ID names no running process unless the ID is
    // reused.
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

TEST(KqcacheCli, LockFilesOfOtherRuns) {
    // `lock` and `content` describe a file written under /kq/lock before the run; `locks_after`
    // lists paths relative to that directory.
    struct Case {
        std::string what;
        std::string lock, content;  // lock file written before the run
        std::vector<std::string> args;
        int status;
        std::string err;
        std::vector<std::string> log;
        std::vector<std::string> locks_after;
    };
    // The test's own process ID stands for a living holder.
    const std::string live = std::to_string(getpid());
    const std::string dead = std::to_string(DeadPid());
    const std::vector<std::string> cycle = {"kqctl --skiplock mount 101", "kqctl --skiplock umount 101"};
    // A live global lock refuses the whole run with status 1. A stale or non-numeric global lock
    // is replaced. A live container lock skips only that container, so 102 is still cached and the
    // run ends with status 3. Naming 101 twice fails on the second lock.
    const std::vector<Case> cases = {
        {"global lock of a living run", "kqcache.lck", live + "\nrunning\n", {"101"}, 1,
         "Another copy of kqcache seems to be running...\nPlease try later!\n", {}, {"/kqcache.lck"}},
        {"stale global lock", "kqcache.lck", dead + "\nrunning\n", {"101"}, 0, Stale("kqcache.lck"), cycle, {}},
        {"global lock without a number", "kqcache.lck", "abc\n", {"101"}, 0, "", cycle, {}},
        {"container lock of a living process", "101.lck", live + "\ncaching\n", {"102", "101"}, 3,
         M("Failed to lock Container 101\n"), {"kqctl --skiplock mount 102", "kqctl --skiplock umount 102"},
         {"/101.lck"}},
        {"stale container lock", "101.lck", dead + "\ncaching\n", {"101"}, 0, Stale("101.lck"), cycle, {}},
        {"container named twice", "", "", {"101", "101"}, 3, M("Failed to lock Container 101\n"), cycle, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestHost h;
        TwoEmptyContainers(&h);
        if (!c.lock.empty()) {
            ASSERT_TRUE(WriteFile(h.Path("/kq/lock/" + c.lock), c.content, 0600));
        }
        kqsim::RunResult r = h.Run(c.args);
        EXPECT_EQ(r.status, c.status) << Show(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(h.Log(), c.log);
        EXPECT_EQ(Files(h.Path("/kq/lock")), c.locks_after);
        // A lock that survives the run must keep its owner's content.
        if (!c.lock.empty() && !c.locks_after.empty()) {
            EXPECT_EQ(ReadFile(h.Path("/kq/lock/" + c.lock)), c.content) << "another's lock was changed";
        }
    }
}

// Waits until `path` holds a lock and returns its process ID (0 on timeout).
long WaitForLock(const std::string &path) {
    // 20000 tries of 250 µs each give a wait of about 5 seconds.
    for (int i = 0; i < 20000; i++) {
        std::string text = ReadFile(path);
        // The trailing newline shows the ID line is complete; atol parses only the leading digits.
        if (!text.empty() && text.back() == '\n') return atol(text.c_str());
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    return 0;
}

// A real second run while the first one holds the global lock: refused
// with status 1, and the first run finishes undisturbed.
TEST(KqcacheCli, ConcurrentRunsExcludeEachOther) {
    TestHost h;
    h.Add(101);
    h.Add(102);
    h.Add(103);
    kqsim::FillSpec fill;
    fill.ids = {101, 102};
    // 300 files per container keep the first run busy long enough to be caught holding the lock.
    fill.files = 300;
    ASSERT_TRUE(h.ok() && kqsim::fill_containers(h.host(), fill) == 0) << kqsim::last_error();

    kqsim::RunResult first;
    // Run blocks until kqcache exits, so the first run goes on its own thread.
    std::thread runner([&] { first = h.Run({"101", "102"}); });
    long pid = WaitForLock(h.Path("/kq/lock/kqcache.lck"));
    ASSERT_GT(pid, 0);
    // SIGSTOP freezes the first run while it holds the global lock, so the second run sees a
    // living holder. SIGCONT must come before join, or join would wait forever.
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    kqsim::RunResult second = h.Run({"103"});
    kill(static_cast<pid_t>(pid), SIGCONT);
    runner.join();

    EXPECT_EQ(second.status, 1) << Show(second);
    EXPECT_EQ(second.err, "Another copy of kqcache seems to be running...\nPlease try later!\n");
    EXPECT_EQ(first.status, 0) << Show(first);
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(Files(h.Path("/kq/lock")).empty());
    std::vector<std::string> log = h.Log();
    // The refused run never mounted 103.
    EXPECT_EQ(std::count(log.begin(), log.end(), "kqctl --skiplock mount 103"), 0) << Join(log);
    // Recorded uses show that the first run finished caching after it was resumed.
    EXPECT_FALSE(Uses(h).empty()) << "the first run cached nothing";
}

}  // namespace
}  // namespace kqcache_e2e
