// The task spool: task names, writing tasks, and the spool pass.
#include "cache/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/message.h"
#include "testing/test_util.h"

namespace kqtest {
namespace {

// Shaped as spool_task_kind checks: 36 characters with dashes at offsets 8 and 13.
const char kUuid[] = "0a1b2c3d-0000-4000-8000-00000000abcd";

TEST(SpoolTaskKindTest, Names) {
    struct Case {
        std::string name;
        int kind;
    };
    const std::string u = kUuid;
    // ".cachearea.delete" finds ".delete" at offset 46 and is rejected without a search for
    // ".cachearea". A name one character short puts the suffix at offset 35. The two "x" names
    // show that only the dashes at offsets 8 and 13 are tested.
    const Case cases[] = {
        {u + ".delete", kTaskDelete},
        {u + ".cachearea", kTaskCacheArea},
        {u + ".delete.cachearea", kTaskDelete},             // .delete is looked for first
        {u + ".cachearea.delete", kTaskNone},               // its part before .delete is too long
        {u + ".deleted", kTaskDelete},                      // the suffix need not end the name
        {"0a1b2c3dx0000x4000-8000-00000000abcd.delete", kTaskNone},
        {"0a1b2c3d-0000-4000x8000x00000000abcd.delete", kTaskDelete},  // only two dashes tested
        {u.substr(1) + ".delete", kTaskNone},
        {"notes.txt", kTaskNone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // 37 bytes hold the 36 characters and the terminator; the buffer is filled only for a
        // task.
        char uuid[37] = "";
        EXPECT_EQ(spool_task_kind(c.name.c_str(), uuid), c.kind);
        if (c.kind != kTaskNone) {
            EXPECT_EQ(std::string(uuid), c.name.substr(0, 36));
        }
    }
}

class SpoolTest : public ::testing::Test {
 protected:
    // The spool directory is a nested path that does not exist yet, and the first spooled task
    // creates it. The lock directory is made here because the lock file kqcache.spool goes in it.
    // global_lock_held lets run_spool_in work.
    void SetUp() override {
        quiet = 0;
        verbose = 2;  // level 3 shown
        lock_dir_ = dir_ / "lock";
        spool_dir_ = dir_ / "spool/corvanta/kqcache";
        ASSERT_EQ(mkdir(lock_dir_.c_str(), 0755), 0);
        container_table.clear();
        global_lock_held = 1;
    }
    // The table and flags are process-wide, so each test leaves them as it found them.
    void TearDown() override {
        container_table.clear();
        global_lock_held = 0;
        verbose = 1;
    }
    std::string Task(const std::string &suffix) const { return spool_dir_ + "/" + kUuid + suffix; }

    // A cache-area task of this entry holds its ctid, "101\n".
    Container Entry(int action) const {
        Container entry = empty_container(101);
        snprintf(entry.uuid, sizeof entry.uuid, "%s", kUuid);
        entry.action = action;
        return entry;
    }

    TempDir dir_;
    std::string lock_dir_, spool_dir_;
};

TEST_F(SpoolTest, DeleteReplacesCacheAreaAndBlocksIt) {
    Container area = Entry(ACTION_CACHE_AREA), del = Entry(ACTION_DELETE);
    ASSERT_EQ(spool_task_in(lock_dir_.c_str(), spool_dir_.c_str(), &area), 0);  // makes the spool
    EXPECT_EQ(ReadFile(Task(".cachearea")), "101\n");
    ASSERT_EQ(spool_task_in(lock_dir_.c_str(), spool_dir_.c_str(), &del), 0);
    EXPECT_FALSE(Exists(Task(".cachearea")));
    struct stat st;
    ASSERT_EQ(stat(Task(".delete").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_size, 0);
    // A second delete request for the same UUID also returns 0 while the 0400 file exists.
    EXPECT_EQ(spool_task_in(lock_dir_.c_str(), spool_dir_.c_str(), &del), 0);  // again: still fine

    CaptureFd capture(2);
    // The pending delete task blocks the cache-area one with -1. The expected text ends in two
    // newlines: the format's trailing "\n" and then the message's own line end.
    EXPECT_EQ(spool_task_in(lock_dir_.c_str(), spool_dir_.c_str(), &area), -1);
    EXPECT_EQ(capture.text(), "Unable to add " + Task(".cachearea") + " - " + Task(".delete") +
                                  " is already here.\n\n");
    EXPECT_FALSE(Exists(Task(".cachearea")));
    // kqcache.spool is the lock file; its absence shows the lock was released on the refusal path
    // too.
    EXPECT_FALSE(Exists(lock_dir_ + "/kqcache.spool"));  // the spool lock is released
}

TEST_F(SpoolTest, OtherActionsAreNotSpooled) {
    // Each of these actions takes the default branch: -1, the message, and no lock left behind.
    for (int action : {ACTION_NONE, ACTION_CLEAN, ACTION_CACHE}) {
        SCOPED_TRACE(action);
        Container entry = Entry(action);
        CaptureFd capture(2);
        EXPECT_EQ(spool_task_in(lock_dir_.c_str(), spool_dir_.c_str(), &entry), -1);
        EXPECT_EQ(capture.text(), "Unable to spool task with sction " + std::to_string(action) + " yet (?)\n\n");
        EXPECT_FALSE(Exists(lock_dir_ + "/kqcache.spool"));
    }
}

TEST_F(SpoolTest, PassTakesDeleteTasksAndDeletesEverythingElse) {
    Container del = Entry(ACTION_DELETE);
    ASSERT_EQ(spool_task_in(lock_dir_.c_str(), spool_dir_.c_str(), &del), 0);
    const std::string other = "1b1b2c3d-0000-4000-8000-00000000abcd";
    // This cache-area task holds no integer, so the pass reads no VEID and deletes it. README
    // matches no task name.
    WriteFile(spool_dir_ + "/" + other + ".cachearea", "not a number\n");
    WriteFile(spool_dir_ + "/README", "left by a person");

    // Without the global lock a pass does nothing.
    global_lock_held = 0;
    ASSERT_EQ(run_spool_in(lock_dir_.c_str(), spool_dir_.c_str()), 0);
    EXPECT_TRUE(container_table.empty());
    EXPECT_TRUE(Exists(spool_dir_ + "/README"));

    global_lock_held = 1;
    CaptureFd capture(2);
    // With the global lock the pass keeps only the delete task. It reports the refused cache-area
    // file twice and empties the spool.
    ASSERT_EQ(run_spool_in(lock_dir_.c_str(), spool_dir_.c_str()), 0);
    std::string err = capture.text();
    ASSERT_EQ(container_table.size(), 1u);
    EXPECT_EQ(container_table[0].action, ACTION_DELETE);
    EXPECT_EQ(container_table[0].skip_lock, 1);
    EXPECT_STREQ(container_table[0].uuid, kUuid);
    EXPECT_NE(err.find(std::string("Spool: will destroy VE with UUID ") + kUuid + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Unable to read VEID from " + spool_dir_ + "/" + other + ".cachearea\n"), std::string::npos);
    EXPECT_NE(err.find("Unexpected file in spool directory: " + other + ".cachearea, ignoring and deleting...\n"),
              std::string::npos);
    EXPECT_NE(err.find("Unexpected file in spool directory: README, ignoring and deleting...\n"), std::string::npos);
    EXPECT_FALSE(Exists(Task(".delete")));
    EXPECT_FALSE(Exists(spool_dir_ + "/README"));
    EXPECT_FALSE(Exists(lock_dir_ + "/kqcache.spool"));
}

// Something other than a regular file at a task's name: the writer refuses
// it at once (an open for writing would wait for a reader of a FIFO) and
// leaves it in place.
TEST_F(SpoolTest, WriterRefusesTaskNamesHeldByOtherThanFiles) {
    alarm(20);  // a writer that blocks ends the test here
    struct Case {
        std::string name;  // suffix of the task name
        char kind;         // 'p' FIFO, 'd' directory, 'l' link to a FIFO
        int action, result;
    };
    // Delete tasks fail with -1 and cache-area tasks with -2, the writers' codes for a name that
    // is not a regular file. 'l' is a symbolic link to the FIFO made below and is refused in the
    // same way.
    const Case cases[] = {
        {".delete", 'p', ACTION_DELETE, -1},        {".delete", 'd', ACTION_DELETE, -1},
        {".delete", 'l', ACTION_DELETE, -1},        {".cachearea", 'p', ACTION_CACHE_AREA, -2},
        {".cachearea", 'd', ACTION_CACHE_AREA, -2}, {".cachearea", 'l', ACTION_CACHE_AREA, -2},
    };
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name + " " + c.kind);
        // The spool is made afresh for each case and removed at its end, so no case sees another's
        // entry.
        std::filesystem::create_directories(spool_dir_);
        const std::string task = Task(c.name);
        int made = c.kind == 'p'   ? mkfifo(task.c_str(), 0644)
                   : c.kind == 'd' ? mkdir(task.c_str(), 0755)
                                   : symlink((dir_ / "fifo").c_str(), task.c_str());
        ASSERT_EQ(made, 0);
        Container entry = Entry(c.action);
        CaptureFd capture(2);
        EXPECT_EQ(spool_task_in(lock_dir_.c_str(), spool_dir_.c_str(), &entry), c.result);
        // Finish ends the capture, so exactly one message is expected. The lstat checks below show
        // the entry unchanged in kind.
        EXPECT_EQ(capture.Finish(), task + " is not a regular file\n");
        struct stat st;
        ASSERT_EQ(lstat(task.c_str(), &st), 0);
        EXPECT_EQ(S_ISFIFO(st.st_mode), c.kind == 'p');
        EXPECT_EQ(S_ISDIR(st.st_mode), c.kind == 'd');
        EXPECT_EQ(S_ISLNK(st.st_mode), c.kind == 'l');
        EXPECT_FALSE(Exists(lock_dir_ + "/kqcache.spool"));
        std::filesystem::remove_all(spool_dir_);
    }
    alarm(0);
}

// The pass removes an empty directory among the tasks and says when it
// cannot remove one.
TEST_F(SpoolTest, PassRemovesDirectoriesItCan) {
    // The directory named like a cache-area task fails as not a regular file and is then removed
    // because it is empty. "full" holds "sub", so its removal fails with ENOTEMPTY and only it
    // remains.
    std::filesystem::create_directories(Task(".cachearea"));
    std::filesystem::create_directories(spool_dir_ + "/full/sub");
    CaptureFd capture(2);
    ASSERT_EQ(run_spool_in(lock_dir_.c_str(), spool_dir_.c_str()), 0);
    std::string err = capture.Finish();
    EXPECT_NE(err.find(Task(".cachearea") + " is not a regular file\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Unable to delete " + spool_dir_ + "/full: Directory not empty\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(container_table.empty());
    EXPECT_EQ(Entries(spool_dir_), std::set<std::string>{"full"});
}

TEST_F(SpoolTest, LockedSpoolIsLeftAlone) {
    Container del = Entry(ACTION_DELETE);
    ASSERT_EQ(spool_task_in(lock_dir_.c_str(), spool_dir_.c_str(), &del), 0);
    // A living process (this one's parent) holds the spool lock.
    WriteFile(lock_dir_ + "/kqcache.spool", std::to_string(getppid()) + "\nProcessing...\n");
    CaptureFd capture(2);
    // The pass and the writer both return -2, the lock's code, and leave the delete task and the
    // table alone.
    EXPECT_EQ(run_spool_in(lock_dir_.c_str(), spool_dir_.c_str()), -2);
    EXPECT_EQ(spool_task_in(lock_dir_.c_str(), spool_dir_.c_str(), &del), -2);
    EXPECT_NE(capture.text().find("Lock of kqcache task's spool failed!"), std::string::npos);
    EXPECT_TRUE(container_table.empty());
    EXPECT_TRUE(Exists(Task(".delete")));
}

}  // namespace
}  // namespace kqtest
