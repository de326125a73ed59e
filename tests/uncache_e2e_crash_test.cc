// kquncache killed during a restore: every cached file of the container is
// then either its magic link or the complete restored file (with at most a
// temporary copy beside it), and a second run finishes the job.
//
// The runs are stopped by the kill harness (uncache_kill_at) with SIGKILL
// on entry to the N-th call of a group of system calls, which places the
// kill at exact points of the copy and swap phases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/uncache_e2e_util.h"

namespace {

using namespace uncache_e2e;
using Lines = std::vector<std::string>;

struct Named {
    std::string path;    // root-relative name
    std::string cached;  // the path of its file in cache c1
};

const std::vector<FileSpec> kCached = {
    {"/a/one", Pattern(2621440, 11), 10, 20, 1111111111},  // three mapped windows
    {"/two", Pattern(3000, 12), 30, 40, 1222222222},
    {"/b/three", Pattern(5000, 13), 50, 60, 1333333333},
    {"/four", Pattern(1, 14), 70, 80, 1444444444},
};
// Every name of a cached file: /two has two further hard links.
const std::vector<Named> kNames = {
    {"/a/one", "/a/one"}, {"/two", "/two"},         {"/a/two-b", "/two"},
    {"/b/two-c", "/two"}, {"/b/three", "/b/three"}, {"/four", "/four"},
};

const FileSpec &Cached(const std::string &path) {
    for (const FileSpec &f : kCached) {
        if (f.path == path) return f;
    }
    return kCached[0];
}

bool Prepare(TestHost *h) {
    return h->ok() && h->AddContainer(102) && h->WriteFiles(102, kCached) &&
           h->WriteFiles(102, {{"/b/own", "own file"}}) && h->WriteCache("c1", kCached) &&
           h->Attach(102, "c1") == 4 && h->HardLink(102, "/two", "/a/two-b") &&
           h->HardLink(102, "/two", "/b/two-c");
}

// The state right after a kill: each name is its link or its complete
// file; anything else in the directories is a temporary copy of one of
// them (the name and six characters).  Returns the number of names
// restored.
int ExpectConsistent(const TestHost &h) {
    int restored = 0;
    std::map<std::string, std::set<std::string>> expected_names = {
        {"", {"a", "b"}}, {"/a", {}}, {"/b", {"own"}}};
    for (const Named &n : kNames) {
        SCOPED_TRACE(n.path);
        const FileSpec &f = Cached(n.cached);
        std::string entry = Entry(h, 102, n.path, f.content);
        if (entry == "file:" + std::to_string(f.content.size()) + ":OK") {
            restored++;
        } else {
            EXPECT_EQ(entry, "link:////kqcaches/c1" + n.cached);
        }
        size_t slash = n.path.rfind('/');
        expected_names[n.path.substr(0, slash)].insert(n.path.substr(slash + 1));
    }
    for (const auto &dir : expected_names) {
        for (const std::string &name : Names(h, 102, dir.first)) {
            if (dir.second.count(name) != 0) continue;
            bool temporary = name.size() > 6 &&
                             dir.second.count(name.substr(0, name.size() - 6)) != 0 &&
                             S_ISREG(Stat(h, 102, dir.first + "/" + name).st_mode);
            EXPECT_TRUE(temporary) << "unexpected entry " << dir.first << "/" << name;
        }
    }
    Lines kqcache = KqcacheLines(h.ConfText(102));
    if (restored < static_cast<int>(kNames.size())) {
        EXPECT_EQ(kqcache, Lines{"KQCACHE=\"c1\""}) << "the cache stays listed while links remain";
    } else {
        EXPECT_TRUE(kqcache == Lines{} || kqcache == Lines{"KQCACHE=\"c1\""});
    }
    return restored;
}

void ExpectFinished(const TestHost &h) {
    for (const Named &n : kNames) {
        SCOPED_TRACE(n.path);
        const FileSpec &f = Cached(n.cached);
        EXPECT_EQ(Entry(h, 102, n.path, f.content),
                  "file:" + std::to_string(f.content.size()) + ":OK");
        struct stat st = Stat(h, 102, n.path);
        EXPECT_EQ(st.st_uid, f.uid);
        EXPECT_EQ(st.st_gid, f.gid);
        EXPECT_EQ(st.st_mtime, f.mtime);
    }
    EXPECT_EQ(KqcacheLines(h.ConfText(102)), Lines{});
    struct stat lock;
    EXPECT_NE(lstat(h.Path("/kq/lock/102.lck").c_str(), &lock), 0);
}

TEST(UncacheCrash, KilledAtEveryStepThenFinishedByARerun) {
    struct Point {
        std::string group;
        int n;
        bool killed;  // the run reaches this call
    };
    std::vector<Point> points;
    // Swaps of the four files, the two further names, the configuration.
    for (int n = 1; n <= 7; n++) points.push_back({"rename", n, true});
    points.push_back({"rename", 8, false});
    // Space reserved for each of the four copies.
    for (int n = 1; n <= 4; n++) points.push_back({"fallocate", n, true});
    // Inside the copy of the large file, and at the temporary files.
    for (int n : {1, 2, 3, 5}) points.push_back({"munmap", n, true});
    for (int n : {2, 3, 5}) points.push_back({"create", n, true});
    for (int n : {2, 3}) points.push_back({"link", n, true});

    int partly_restored = 0;
    for (const Point &p : points) {
        SCOPED_TRACE(p.group + " " + std::to_string(p.n));
        TestHost h;
        ASSERT_TRUE(Prepare(&h));
        kqsim::RunResult killed =
            h.Run({"-q", "102", "c1"}, {UNCACHE_KILL_AT, p.group, std::to_string(p.n)});
        EXPECT_EQ(killed.out == "killed\n", p.killed) << killed.out << killed.err;
        EXPECT_EQ(killed.status, p.killed ? 137 : 0) << killed.err;
        int restored = ExpectConsistent(h);
        if (restored > 0 && restored < static_cast<int>(kNames.size())) partly_restored++;

        if (p.killed) {
            kqsim::RunResult rerun = h.Run({"-q", "102", "c1"});
            EXPECT_EQ(rerun.status, 0) << rerun.err;
        }
        ExpectFinished(h);
    }
    EXPECT_GE(partly_restored, 5) << "kills in the middle of the swap phase";
}

}  // namespace
