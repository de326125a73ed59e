/*
 * Tests the lock files of lock.h in a fresh temporary directory: their content and mode, when an
 * existing file is taken over or refused, what is reported for a lock that cannot be taken, the
 * process-wide list of container locks, and the global and spool locks. Child processes play the
 * other owners: DeadPid gives an ID that no longer runs, and a child blocked on a pipe gives a
 * living one. Race forks two children that call take_lock together, kept in step by three pipes,
 * and ExpectOneWinner checks that exactly one got the lock and that its ID is the one written in
 * the file.
 */
#include "support/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_util.h"

namespace {

using kqtest::Entries;
using kqtest::Exists;
using kqtest::ReadFile;
using kqtest::WriteFile;

// The ID of a process that has exited and been reaped.
pid_t DeadPid() {
    // Reaping the child removes its /proc entry, so process_exists sees the ID as gone unless it
    // is reused meanwhile.
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

// The exact content take_lock writes: ID, newline, word, newline.
std::string Owner(pid_t pid, const char *word) {
    return std::to_string(pid) + "\n" + word + "\n";
}

class LockTest : public testing::Test {
 protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    // The held list is process-wide, so locks left by one test would otherwise be counted in, or
    // released during, the next.
    void TearDown() override { unlock_all_containers(); }

    // tmp_ is declared before dir_ and path_, because they are initialized from it in declaration
    // order.
    kqtest::TempDir tmp_;
    const std::string dir_ = tmp_.path();
    // The name lock_container_in gives veid 101 in dir_.
    const std::string path_ = dir_ + "/101.lck";
};

TEST_F(LockTest, TakesFreeLockWithOwnerAndWordMode0600NoTemporaryLeft) {
    // With a zero umask, the mode checked below comes from how the temporary file is created
    // rather than from the umask.
    mode_t old_mask = umask(0);
    int result = take_lock(path_.c_str(), "caching");
    umask(old_mask);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(ReadFile(path_), Owner(getpid(), "caching"));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Only the lock is left: the temporary that was linked into place has been unlinked.
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"101.lck"});
}

TEST_F(LockTest, ExistingLockFileIsTakenOverOrRefused) {
    // A living process that is not this one: a child waiting on a pipe.
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    // The child blocks reading the pipe until the parent closes the write end and it gets EOF;
    // until then its ID stays live.
    pid_t living = fork();
    if (living == 0) {
        close(hold[1]);
        char c;
        while (read(hold[0], &c, 1) < 0) {}
        _exit(0);
    }
    close(hold[0]);
    pid_t dead = DeadPid();

    struct Case {
        const char *name;
        std::string content;
        int expected;
        bool stale_message;
    };
    // Only an owner above zero that no longer runs prints the stale message; a file without a
    // usable number, including 0 and a number beyond int that reads as 0, is removed silently.
    // This process's own ID counts as living, so it gets -2.
    const Case cases[] = {
        {"owner exited", Owner(dead, "caching"), 0, true},
        {"no number", "abc", 0, false},
        {"empty file", "", 0, false},
        {"zero", "0\nrunning\n", 0, false},
        {"number too large", "99999999999999\ncaching\n", 0, false},
        {"living owner", Owner(living, "running"), -2, false},
        {"this process", Owner(getpid(), "caching"), -2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path_, c.content);
        testing::internal::CaptureStderr();
        auto start = std::chrono::steady_clock::now();
        int result = take_lock(path_.c_str(), "caching");
        auto elapsed = std::chrono::steady_clock::now() - start;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.expected);
        // 300 ms is below the 500 ms pause taken when a lock vanishes between link and read, so
        // none of these cases may reach that pause.
        EXPECT_LT(elapsed, std::chrono::milliseconds(300)) << "must not wait";
        if (c.expected == 0) {
            EXPECT_EQ(ReadFile(path_), Owner(getpid(), "caching"));
        } else {
            // A refused lock is left exactly as it was.
            EXPECT_EQ(ReadFile(path_), c.content);
        }
        EXPECT_EQ(err, c.stale_message ? "Removing stale lock file " + path_ + "\n" : "");
        EXPECT_EQ(Entries(dir_), std::set<std::string>{"101.lck"});
        unlink(path_.c_str());
    }
    close(hold[1]);
    waitpid(living, nullptr, 0);
}

TEST_F(LockTest, ReadLockPid) {
    EXPECT_EQ(read_lock_pid((dir_ + "/missing").c_str()), -1);
    WriteFile(path_, "4321\nrunning\n");
    EXPECT_EQ(read_lock_pid(path_.c_str()), 4321);
    WriteFile(path_, "x1\n");
    EXPECT_EQ(read_lock_pid(path_.c_str()), 0);
    // A directory is not a regular file, which read_lock_pid reports as -1.
    EXPECT_EQ(read_lock_pid(dir_.c_str()), -1);  // a directory cannot be read
}

// A lock that this process cannot take is -1 with its cause on standard
// error and nothing else; only a lock held by another process is -2.
TEST_F(LockTest, LockNotTakenSaysWhy) {
    // The default action of SIGALRM ends the process, so a take_lock that blocked opening the FIFO
    // fails the run instead of hanging it.
    alarm(20);  // an open that blocks on the FIFO ends the test here
    ASSERT_EQ(mkfifo((dir_ + "/fifo.lck").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir_ + "/dir.lck").c_str(), 0700), 0);
    ASSERT_EQ(symlink("fifo.lck", (dir_ + "/link.lck").c_str()), 0);
    // The parent of the test process is alive, so held is a living owner's lock.
    WriteFile(dir_ + "/held", Owner(getppid(), "running"));
    // Refused even though its target is a valid lock, since lock files are opened without
    // following links.
    ASSERT_EQ(symlink("held", (dir_ + "/link-to-held.lck").c_str()), 0);
    struct Case {
        std::string path;
        int expected;
        std::string err;
    };
    // The missing directory fails at the temporary file, before any link is attempted.
    const Case cases[] = {
        {dir_ + "/absent/1.lck", -1,
         "Unable to create temporary lock file: No such file or directory\n"},
        {dir_ + "/fifo.lck", -1, dir_ + "/fifo.lck is not a regular file\n"},
        {dir_ + "/dir.lck", -1, dir_ + "/dir.lck is not a regular file\n"},
        {dir_ + "/link.lck", -1, dir_ + "/link.lck is not a regular file\n"},
        {dir_ + "/link-to-held.lck", -1, dir_ + "/link-to-held.lck is not a regular file\n"},
        {dir_ + "/held", -2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(take_lock(c.path.c_str(), "running"), c.expected);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    alarm(0);
    // What stood at the lock names is left alone, and no temporary remains.
    EXPECT_EQ(Entries(dir_), (std::set<std::string>{"dir.lck", "fifo.lck", "held",
                                                    "link-to-held.lck", "link.lck"}));
    // The FIFO is not a regular file, so its owner reads as -1.
    EXPECT_EQ(read_lock_pid((dir_ + "/fifo.lck").c_str()), -1);
}

TEST_F(LockTest, ContainerLocksAreHeldAndReleasedById) {
    ASSERT_EQ(lock_container_in(dir_.c_str(), 101), 0);
    // Taking it again finds this process as the living owner: -2, and the held list does not grow.
    EXPECT_EQ(lock_container_in(dir_.c_str(), 101), -2);
    EXPECT_EQ(held_container_locks(), 1);
    EXPECT_EQ(ReadFile(path_), Owner(getpid(), "caching"));
    // A negative ID is formatted as it is, giving -5.lck.
    ASSERT_EQ(lock_container_in(dir_.c_str(), -5), 0);
    ASSERT_EQ(lock_container_in(dir_.c_str(), 7), 0);
    EXPECT_TRUE(Exists(dir_ + "/-5.lck"));

    // A lock file this process did not take through lock_container stays.
    std::string foreign = dir_ + "/202.lck";
    // take_lock alone does not add to the held list, so unlock_container(202) finds nothing to
    // release.
    ASSERT_EQ(take_lock(foreign.c_str(), "caching"), 0);
    unlock_container(202);
    EXPECT_TRUE(Exists(foreign));

    unlock_container(-5);
    EXPECT_FALSE(Exists(dir_ + "/-5.lck"));
    EXPECT_EQ(held_container_locks(), 2);
    unlock_container(-5);  // no longer held: nothing happens
    EXPECT_EQ(held_container_locks(), 2);

    unlock_all_containers();
    EXPECT_EQ(held_container_locks(), 0);
    // Only the foreign lock remains; 101 and 7 were released by unlock_all_containers.
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"202.lck"});
}

TEST_F(LockTest, GlobalAndSpoolLocks) {
    ASSERT_EQ(lock_global_in(dir_.c_str()), 0);
    EXPECT_EQ(ReadFile(dir_ + "/kqcache.lck"), Owner(getpid(), "running"));
    EXPECT_EQ(lock_global_in(dir_.c_str()), -2);
    unlock_global_in(dir_.c_str());
    EXPECT_FALSE(Exists(dir_ + "/kqcache.lck"));

    std::string spool = dir_ + "/var/spool/kqcache";
    // The spool directory and its missing parents are created before the lock is taken.
    ASSERT_EQ(lock_spool_in(dir_.c_str(), spool.c_str(), "Add..."), 0);
    struct stat st;
    ASSERT_EQ(stat(spool.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(ReadFile(dir_ + "/kqcache.spool"), Owner(getpid(), "Add..."));
    EXPECT_EQ(lock_spool_in(dir_.c_str(), spool.c_str(), "Processing..."), -2);
    unlock_spool_in(dir_.c_str());
    EXPECT_FALSE(Exists(dir_ + "/kqcache.spool"));

    // A spool directory that cannot be created: a regular file is in the way.
    WriteFile(dir_ + "/plain", "x");
    std::string blocked = dir_ + "/plain/kqcache";
    // makeDirs also reports its own failure, so the spool message is searched for instead of
    // matching all of standard error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(lock_spool_in(dir_.c_str(), blocked.c_str(), "Add..."), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unable to create " + blocked + "\n"), std::string::npos) << err;
    // The spool lock is not attempted when its directory cannot be made.
    EXPECT_FALSE(Exists(dir_ + "/kqcache.spool"));
}

// Forks two processes that call take_lock on `path` at the same moment and
// keep whatever they got until both have answered.  Returns the results
// and the content of the lock file while the winner still lives.
struct RaceOutcome {
    // Indexed like pids: results[i] is the take_lock result of pids[i].
    int results[2];
    pid_t pids[2];
    // read_lock_pid of the file, read while both children are still alive.
    int owner;
};

// start frees both children at once when its write end is closed; answers carries each child's ID
// and result; release keeps both alive until the parent has read the owner. Without release the
// winner could exit first, and the loser would then find a stale lock and take it too.
RaceOutcome Race(const std::string &path, int child_stderr) {
    int start[2], answers[2], release[2];
    EXPECT_EQ(pipe(start), 0);
    EXPECT_EQ(pipe(answers), 0);
    EXPECT_EQ(pipe(release), 0);
    RaceOutcome outcome{};
    for (pid_t &pid : outcome.pids) {
        pid = fork();
        if (pid == 0) {
            // Each child closes its copy of the write ends it only reads from; otherwise the
            // parent's close of start[1] or release[1] would never give EOF.
            close(start[1]);
            close(answers[0]);
            close(release[1]);
            // A negative child_stderr keeps the inherited standard error.
            if (child_stderr >= 0) dup2(child_stderr, 2);
            char c;
            while (read(start[0], &c, 1) < 0) {}
            int answer[2] = {static_cast<int>(getpid()), take_lock(path.c_str(), "caching")};
            if (write(answers[1], answer, sizeof(answer)) != sizeof(answer)) _exit(1);
            while (read(release[0], &c, 1) < 0) {}
            _exit(0);
        }
    }
    close(start[0]);
    close(answers[1]);
    close(release[0]);
    close(start[1]);  // both children start now
    for (int i = 0; i < 2; i++) {
        // Preloaded so that a short read leaves a result of 1, which ExpectOneWinner rejects.
        int answer[2] = {0, 1};
        EXPECT_EQ(read(answers[0], answer, sizeof(answer)), static_cast<ssize_t>(sizeof(answer)));
        // Answers arrive in either order, so each is placed by the child's ID.
        outcome.results[answer[0] == outcome.pids[0] ? 0 : 1] = answer[1];
    }
    outcome.owner = read_lock_pid(path.c_str());
    close(release[1]);
    close(answers[0]);
    for (pid_t pid : outcome.pids) waitpid(pid, nullptr, 0);
    return outcome;
}

void ExpectOneWinner(const RaceOutcome &o) {
    std::multiset<int> results{o.results[0], o.results[1]};
    // One 0 and one -2 in either order; two zeros would mean both processes held the lock.
    EXPECT_EQ(results, (std::multiset<int>{-2, 0}));
    int winner = o.results[0] == 0 ? 0 : 1;
    EXPECT_EQ(o.owner, o.pids[winner]);
}

TEST_F(LockTest, TwoProcessesRacingForAFreeLockExactlyOneWins) {
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        RaceOutcome outcome = Race(path_, -1);
        ExpectOneWinner(outcome);
        unlink(path_.c_str());
        // Stops at the first failing round so the same failure is not repeated up to 200 times.
        if (HasFailure()) break;
    }
    // Each round's lock was unlinked above, and no temporary of either child is left behind.
    EXPECT_EQ(Entries(dir_), std::set<std::string>{});
}

TEST_F(LockTest, TwoProcessesRacingForAStaleLockExactlyOneWins) {
    std::string log = dir_ + "/stderr.log";
    // O_APPEND keeps the two children's reports from overwriting each other in the shared log.
    int log_fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(log_fd, 0);
    const int rounds = 60;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A fresh stale lock each round, owned by an ID that has just exited.
        WriteFile(path_, Owner(DeadPid(), "caching"));
        RaceOutcome outcome = Race(path_, log_fd);
        ExpectOneWinner(outcome);
        unlink(path_.c_str());
        if (HasFailure()) break;
    }
    close(log_fd);
    // The stale file was removed once per round, by one of the two.
    std::string messages = ReadFile(log);
    size_t count = 0;
    for (size_t at = messages.find("Removing stale lock file"); at != std::string::npos;
         at = messages.find("Removing stale lock file", at + 1)) {
        count++;
    }
    // One message per round: only one child removes the stale file, and the other then finds the
    // winner's new file with a living owner and returns -2.
    EXPECT_EQ(count, static_cast<size_t>(rounds)) << messages;
}

}  // namespace
