// kquncache killed during a restore: every cached file of the container is
// then either its magic link or the complete restored file (with at most a
// temporary copy beside it), and a second run finishes the job and removes
// the temporary copies the killed run left, and nothing else.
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

// A file of the container whose name looks like a temporary copy of
// /b/three; the record of temporary files names it, with another inode,
// as if an earlier run had used that name.
const FileSpec kLookalike = {"/b/threeQwErTy", "the container's own file"};

bool Prepare(TestHost *h) {
    const std::vector<FileSpec> own = {{"/b/own", "own file"}, kLookalike};
    if (!(h->ok() && h->AddContainer(102) && h->WriteFiles(102, kCached) &&
          h->WriteFiles(102, own) &&
          h->WriteCache("c1", kCached) && h->Attach(102, "c1") == 4 &&
          h->HardLink(102, "/two", "/a/two-b") && h->HardLink(102, "/two", "/b/two-c"))) {
        return false;
    }
    struct stat st = Stat(*h, 102, kLookalike.path);
    char line[100];
    snprintf(line, sizeof line, "%llu %llu ", static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino + 1));
    std::string hex;
    for (char c : kLookalike.path.substr(1)) {
        char digits[3];
        snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
        hex += digits;
    }
    return e2e::WriteFile(h->Path("/kq/lock/102.uncache"), line + hex + "\n", 0600);
}

// The names in each directory of the container but the cached ones.
std::map<std::string, std::set<std::string>> OtherNames() {
    return {{"", {"a", "b"}}, {"/a", {}}, {"/b", {"own", "threeQwErTy"}}};
}

// The state right after a kill: each name is its link or its complete
// file; anything else in the directories is a temporary copy of one of
// them (the name and six characters).  Returns the number of names
// restored; *temporaries gets the number of temporary copies.
int ExpectConsistent(const TestHost &h, int *temporaries) {
    int restored = 0;
    *temporaries = 0;
    std::map<std::string, std::set<std::string>> expected_names = OtherNames();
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
            if (temporary) ++*temporaries;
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

// After the rerun: every file restored, no temporary copy left, the
// container's own files untouched.
void ExpectFinished(const TestHost &h) {
    std::map<std::string, std::set<std::string>> expected_names = OtherNames();
    for (const Named &n : kNames) {
        size_t slash = n.path.rfind('/');
        expected_names[n.path.substr(0, slash)].insert(n.path.substr(slash + 1));
    }
    for (const auto &dir : expected_names) {
        std::vector<std::string> names = Names(h, 102, dir.first);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), dir.second) << dir.first;
    }
    EXPECT_EQ(Entry(h, 102, kLookalike.path, kLookalike.content), "file:24:OK");
    EXPECT_EQ(e2e::Names(h.Path("/kq/lock")), Lines{}) << "the record of temporary copies is gone";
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
    // Inside the copy of the large file.
    for (int n : {1, 2, 3, 5}) points.push_back({"munmap", n, true});
    // The configuration copy and the record of temporary copies.
    for (int n : {2, 3}) points.push_back({"create", n, true});
    points.push_back({"create", 4, false});
    // The names given to the four complete copies, and the temporary
    // links of the two further names.
    for (int n = 2; n <= 7; n++) points.push_back({"link", n, true});

    int partly_restored = 0, temporaries_left = 0;
    for (const Point &p : points) {
        SCOPED_TRACE(p.group + " " + std::to_string(p.n));
        TestHost h;
        ASSERT_TRUE(Prepare(&h));
        kqsim::RunResult killed =
            h.Run({"-q", "102", "c1"}, {UNCACHE_KILL_AT, p.group, std::to_string(p.n)});
        EXPECT_EQ(killed.out == "killed\n", p.killed) << killed.out << killed.err;
        EXPECT_EQ(killed.status, p.killed ? 137 : 0) << killed.err;
        int temporaries = 0;
        int restored = ExpectConsistent(h, &temporaries);
        if (restored > 0 && restored < static_cast<int>(kNames.size())) partly_restored++;
        if (temporaries > 0) temporaries_left++;

        if (p.killed) {
            kqsim::RunResult rerun = h.Run({"102", "c1"});
            EXPECT_EQ(rerun.status, 0) << rerun.err;
            // One report for each temporary copy, and for nothing else.
            int removed = 0;
            const std::string report = " left by an interrupted run\n";
            for (size_t at = 0; (at = rerun.err.find(report, at)) != std::string::npos; at++)
                removed++;
            EXPECT_EQ(removed, temporaries) << rerun.err;
            // They come before the quota is read (after the optimisation).
            EXPECT_EQ(
                rerun.err.find(Optimize(102) + "Removed temporary file /kq/private/102/root/") !=
                    std::string::npos,
                temporaries > 0)
                << rerun.err;
        }
        ExpectFinished(h);
    }
    EXPECT_GE(partly_restored, 5) << "kills in the middle of the swap phase";
    EXPECT_GE(temporaries_left, 8) << "kills that left temporary copies for the rerun";
}

}  // namespace
