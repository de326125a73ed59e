// kqcache end to end: a run killed (SIGKILL) at chosen points loses no
// container file; the next run takes over its locks, the database has
// rolled back, and a cache-area run followed by a normal run brings the
// database and the cache area back in step.
//
// The kill harness stops kqcache on entry to its N-th system call of a
// group (link, rename, file creation, munmap of a digest window), before
// the call takes effect; the simulated file system makes a cached file's
// area copy with link(2) and installs the container's magic entry with
// rename(2), so these points fall inside and between the caching steps.
#include <algorithm>

#include <gtest/gtest.h>

#include "tests/kqcache_fixture.h"

namespace kqcache_e2e {
namespace {

const std::vector<int> kIds = {101, 102, 103};
const std::vector<std::string> kLocks = {"kqcache.lck", "101.lck", "102.lck", "103.lck", "kqcache.spool"};
const size_t kSizeLimit = 2048;

// Container -> root-relative path -> original content.
using Snapshot = std::map<int, std::map<std::string, std::string>>;

std::string VcLine(const std::string &uuid, int id) { return M("Processing vc %s(%d Container)", uuid.c_str(), id); }

// Every planned file of every container still holds its content, as a
// regular file or as a magic entry naming the container's own area file.
std::vector<std::string> LostFiles(const TestHost &h, const Snapshot &snap) {
    std::vector<std::string> lost;
    for (const auto &[id, files] : snap) {
        const std::string uuid = h.Uuid(id);
        for (const auto &[path, content] : files) {
            std::string e = Entry(h, id, path, content);
            if (e == "file" || e == "shortcut:" + LinkText(uuid, path)) continue;
            lost.push_back(std::to_string(id) + ":" + path + " -> " + e);
        }
    }
    return lost;
}

// Differences between each container's cache directory and its rows in
// cache.db ("SOURCE|PATH|MD5" present on one side only), and uses
// recorded twice.
std::vector<std::string> OutOfStep(const TestHost &h) {
    std::vector<std::string> diff;
    for (int id : kIds) {
        const std::string uuid = h.Uuid(id);
        std::vector<std::string> area;
        for (const auto &[rel, md5] : Md5Tree(h.Path("/kq/template/vc/" + uuid))) {
            size_t slash = rel.find('/', 1);
            if (slash == std::string::npos) {
                diff.push_back(std::to_string(id) + " stray file: " + rel);
                continue;
            }
            area.push_back(rel.substr(1, slash - 1) + "|" + rel.substr(slash) + "|" + md5);
        }
        std::vector<std::string> rows = Query(h,
                                              "SELECT s.source, f.path, f.md5 FROM caches c, files f, uuids u, "
                                              "sources s WHERE f.id = c.id AND u.id = c.uid AND "
                                              "s.id = c.sourceid AND u.uuid = '" + uuid + "';");
        area = Sorted(area);
        rows = Sorted(rows);
        for (const std::string &a : area)
            if (!std::binary_search(rows.begin(), rows.end(), a)) diff.push_back(std::to_string(id) + " area only: " + a);
        for (const std::string &r : rows)
            if (!std::binary_search(area.begin(), area.end(), r)) diff.push_back(std::to_string(id) + " db only: " + r);
    }
    std::vector<std::string> twice = Query(h, "SELECT id, uid FROM caches GROUP BY id, uid HAVING count(*) > 1;");
    for (const std::string &t : twice) diff.push_back("use recorded twice: " + t);
    return diff;
}

// Container files above the size limit that are identical to another
// container's file at the same path and still not cached.
std::vector<std::string> NotCached(const TestHost &h, const Snapshot &snap) {
    std::vector<std::string> left;
    for (const auto &[id, files] : snap)
        for (const auto &[path, content] : files) {
            if (content.size() <= kSizeLimit) continue;
            bool shared = false;
            for (const auto &[other, other_files] : snap) {
                auto it = other_files.find(path);
                if (other != id && it != other_files.end() && it->second == content) shared = true;
            }
            if (shared && Entry(h, id, path, content) == "file") left.push_back(std::to_string(id) + ":" + path);
        }
    return left;
}

// The first lines of a list, for failure messages.
std::string Listing(const std::vector<std::string> &v) {
    std::string s;
    for (size_t i = 0; i < v.size() && i < 20; i++) s += v[i] + "\n";
    return s;
}

TEST(KqcacheCrash, KilledRunsLoseNoFileAndAreRepaired) {
    struct Point {
        std::string group;
        int n;
    };
    const std::vector<Point> points = {{"link", 1},     {"rename", 1},   {"link", 90},   {"rename", 120},
                                       {"link", 170},   {"rename", 250}, {"munmap", 40}, {"create", 200}};
    kqsim::FillSpec fill;
    fill.ids = kIds;
    fill.files = 120;
    fill.changed = 0.05;
    fill.extra = 0.03;
    fill.sizes.min_size = 2048;
    fill.sizes.max_size = 16384;
    fill.sizes.large_share = 0;
    fill.seed = 5;
    for (const Point &p : points) {
        SCOPED_TRACE("killed on " + p.group + " call " + std::to_string(p.n));
        TestHost h;
        for (int id : kIds) h.Add(id);
        ASSERT_TRUE(h.ok() && kqsim::fill_containers(h.host(), fill) == 0) << kqsim::last_error();
        Snapshot snap;
        for (int id : kIds)
            for (const kqsim::PlannedFile &f : kqsim::fill_plan(fill, id)) snap[id][f.path] = ReadFile(h.File(id, f.path));

        kqsim::RunResult r = h.Run({"101", "102", "103"}, {KILL_AT, p.group, std::to_string(p.n)});
        ASSERT_EQ(r.out, "killed\n") << "the kill point was not reached; " << Show(r);
        EXPECT_EQ(r.status, 128 + 9);
        EXPECT_EQ(Listing(LostFiles(h, snap)), "");
        // The run's transaction never committed (a run killed while taking
        // its lock has not made the database yet).
        if (Exists(h.Path("/kq/template/vc/cache.db"))) {
            EXPECT_EQ(Query(h, "SELECT count(*) FROM caches;"), std::vector<std::string>{"0"});
            EXPECT_EQ(Query(h, "SELECT count(*) FROM files;"), std::vector<std::string>{"0"});
        }

        // The next run takes over the dead run's locks and registers what
        // the cache area holds.
        std::string expected;
        for (const std::string &lock : kLocks)
            if (Exists(h.Path("/kq/lock/" + lock))) expected += Stale(lock);
        for (int id : kIds) {
            const std::string uuid = h.Uuid(id);
            expected += VcLine(uuid, id);
            if (Exists(h.Area(uuid, "")))
                expected += M("Processing vc %s(Container %d) subdirctory %s\n", uuid.c_str(), id, "___");
        }
        r = h.Run({"-r", "101", "102", "103"});
        EXPECT_EQ(r.status, 0) << Show(r);
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(Listing(OutOfStep(h)), "");

        r = h.Run({"101", "102", "103"});
        EXPECT_EQ(r.status, 0) << Show(r);
        EXPECT_EQ(r.err, "");
        for (const std::string &lock : kLocks) EXPECT_FALSE(Exists(h.Path("/kq/lock/" + lock))) << lock;
        EXPECT_EQ(Listing(LostFiles(h, snap)), "");
        EXPECT_EQ(Listing(OutOfStep(h)), "");
        // Only the file whose caching was cut off may stay uncached: its
        // cache path exists, so later runs leave it alone.
        std::vector<std::string> left = NotCached(h, snap);
        EXPECT_LE(left.size(), 1u) << Listing(left);
        for (const std::string &l : left) {
            int id = std::stoi(l.substr(0, 3));
            EXPECT_TRUE(Exists(h.Area(h.Uuid(id), l.substr(4)))) << l;
        }
    }
}

}  // namespace
}  // namespace kqcache_e2e
