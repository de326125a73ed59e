// The snapshot of a walked tree tells every change that can move a link:
// entries made, removed, renamed, swapped or hard-linked in any walked
// directory, and directories moved between parts of the tree.
#include "cache/clean_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "src/walk.h"
#include "support/beneath.h"
#include "support/fd.h"
#include "testing/test_util.h"

namespace {

using kqtest::TempDir;

int NoEntry(void *, const char *, const char *, unsigned int, const struct stat *) { return 0; }

int Record(void *data, const char *path, int fd, struct stat *st) {
    // The root's walk: paths as the snapshot keeps them.
    static_cast<DirSnapshot *>(data)->record(path, fd, st);
    return 0;
}

// root/{file, a/{x/f, y}, b/z}
void MakeTree(const std::string &root) {
    for (const char *dir : {"a", "a/x", "a/y", "b", "b/z"}) {
        ASSERT_EQ(0, mkdir((root + "/" + dir).c_str(), 0755)) << dir;
    }
    kqtest::WriteFile(root + "/file", "data");
    kqtest::WriteFile(root + "/a/x/f", "data");
}

TEST(DirSnapshotTest, EveryChangeOfAWalkedDirectoryShows) {
    struct Case {
        const char *name;
        std::function<int(const std::string &)> change;  // 0 when done
        std::vector<std::string> changed;                // the highest changed
    };
    auto at = [](const std::string &root, const char *rel) { return root + "/" + rel; };
    auto write = [&](const char *rel) {
        return [&at, rel](const std::string &r) {
            kqtest::WriteFile(at(r, rel), "other data");
            return 0;
        };
    };
    auto move = [&](const char *from, const char *to, unsigned int flags) {
        return [&at, from, to, flags](const std::string &r) {
            return renameat2(AT_FDCWD, at(r, from).c_str(), AT_FDCWD, at(r, to).c_str(), flags);
        };
    };
    const Case cases[] = {
        {"nothing", [](const std::string &) { return 0; }, {}},
        {"file written in place", write("a/x/f"), {}},
        {"new file deep down", write("a/x/new"), {"a/x"}},
        {"file removed",
         [&](const std::string &r) { return unlink(at(r, "file").c_str()); },
         {"."}},
        {"file renamed in its directory", move("a/x/f", "a/x/g", 0), {"a/x"}},
        {"directory moved into another part", move("b/z", "a/x/z", 0), {"a/x", "b"}},
        {"directories of two parts exchanged", move("a/x", "b/z", RENAME_EXCHANGE), {"a", "b"}},
        {"directories of one parent exchanged", move("a/x", "a/y", RENAME_EXCHANGE), {"a"}},
        {"hard link made elsewhere",
         [&](const std::string &r) { return link(at(r, "a/x/f").c_str(), at(r, "b/z/f").c_str()); },
         {"b/z"}},
        {"directory removed",
         [&](const std::string &r) { return rmdir(at(r, "a/y").c_str()); },
         {"a"}},
        {"directory's mode changed",
         [&](const std::string &r) { return chmod(at(r, "a").c_str(), 04755); },
         {"a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        MakeTree(tmp.path());
        DirSnapshot snapshot;
        ASSERT_EQ(0, walk_tree_observed(tmp.path().c_str(), NoEntry, Record, &snapshot));
        EXPECT_EQ(6u, snapshot.size());
        ASSERT_EQ(0, c.change(tmp.path())) << strerror(errno);
        UniqueFd root(open_tree_root(tmp.path().c_str()));
        ASSERT_TRUE(root.valid());
        std::vector<std::string> changed = snapshot.changed(root.get());
        EXPECT_EQ(c.changed, changed);
        // What changed is walked again: the rest still holds.
        snapshot.forget(changed);
        EXPECT_EQ(std::vector<std::string>(), snapshot.changed(root.get()));
    }
}

// A directory is recorded only once the clock has moved past its change
// time, so that a change right after it gets another time stamp even where
// stamps are as coarse as the clock tick.
TEST(DirSnapshotTest, RecordsOnlyOnceTheClockPassedTheChange) {
    TempDir tmp;
    for (int round = 0; round < 20; round++) {
        std::string name = tmp.path() + "/f" + std::to_string(round);
        kqtest::WriteFile(name, "");
        UniqueFd fd(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY));
        struct stat st;
        ASSERT_EQ(0, fstat(fd.get(), &st));
        DirSnapshot snapshot;
        snapshot.record(".", fd.get(), &st);
        struct timespec now;
        ASSERT_EQ(0, clock_gettime(CLOCK_REALTIME_COARSE, &now));
        EXPECT_TRUE(now.tv_sec > st.st_ctim.tv_sec ||
                    (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec))
            << round;
        ASSERT_EQ(0, unlink(name.c_str()));
        EXPECT_EQ(std::vector<std::string>{"."}, snapshot.changed(fd.get())) << round;
    }
}

TEST(DirSnapshotTest, HighestPaths) {
    EXPECT_EQ(highest_paths({"b/c/d", "a/x", "b-c", "a", "b/c", "a/x", "b.c/d"}),
              (std::vector<std::string>{"a", "b/c", "b-c", "b.c/d"}));
    EXPECT_EQ(highest_paths({"a", ".", "b"}), std::vector<std::string>{"."});
    EXPECT_EQ(highest_paths({}), std::vector<std::string>());
}

}  // namespace
