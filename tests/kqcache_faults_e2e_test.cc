// kqcache end to end: files that are busy, change while they are read or
// cannot be cached, and files whose MD5 digests collide.
#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>

#include "testing/test_util.h"
#include "tests/kqcache_fixture.h"

namespace kqcache_e2e {
namespace {

// A fault on one of two containers' copies of /f: what is printed and
// what becomes of both copies.
TEST(KqcacheFaults, BusyChangedAndFailingCache) {
    struct Case {
        int id;  // container whose copy has the fault
        std::string fault;
        std::vector<std::string> args;
        bool cached101, cached102;
    };
    const std::vector<Case> cases = {
        {101, "busy", {"-v"}, false, false},     {102, "busy", {"-v"}, true, false},
        {101, "change", {"-v"}, false, false},   {102, "change", {"-v"}, true, false},
        {101, "cachefail", {}, false, false},    {102, "cachefail", {}, true, false},
        {101, "cachefail", {"-v", "-v"}, false, false},
    };
    const std::string f = Bytes(3000, 20);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault + " on " + std::to_string(c.id) + " " + Join(c.args));
        TestHost h;
        const std::string u1 = h.Add(101), u2 = h.Add(102);
        ASSERT_TRUE(h.ok() && h.Write({101, 102}, "/f", f));
        ASSERT_EQ(kqsim::set_file_fault(h.host(), c.id, "/f", c.fault), 0) << kqsim::last_error();
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"101", "102"});
        kqsim::RunResult r = h.Run(args);
        EXPECT_EQ(r.status, 0) << Show(r);

        const std::string path = "/kq/root/" + std::to_string(c.id) + "/f";
        const std::string uuid = c.id == 101 ? u1 : u2;
        std::string message;
        if (c.fault == "busy") message = M("File %s is BUSY, Skipping ...", path.c_str());
        if (c.fault == "change") message = M("File %s was changed, Skipping ...", path.c_str());
        if (c.fault == "cachefail" && c.id == 101)
            message = M("Failed to cache (VEFS_CACHE_MARKED: %s) %s(%s)\n", strerror(EIO), path.c_str(),
                        LinkText(uuid, "/f").c_str());
        if (c.fault == "cachefail" && c.id == 102)
            message = M("Failed to cache (VEFS_CACHE_MARKED: %s) %s(%s)", strerror(EIO), path.c_str(),
                        LinkText(uuid, "/f").c_str());
        if (c.args.size() == 2) message += M("fstat: mode 0x%X, size: %lld", 0100644u, 3000LL);
        std::string expected = message;
        if (!c.args.empty()) {
            expected = c.id == 101 ? WalkStart(101) + message + WalkEnd(101, 1) + Walk(102, 1)
                                   : Walk(101, 1) + WalkStart(102) + message + WalkEnd(102, 1);
        }
        EXPECT_EQ(r.err, expected);

        EXPECT_EQ(Entry(h, 101, "/f", f), c.cached101 ? "shortcut:" + LinkText(u1, "/f") : "file");
        EXPECT_EQ(Entry(h, 102, "/f", f), c.cached102 ? "shortcut:" + LinkText(u2, "/f") : "file");
        std::vector<std::string> uses;
        if (c.cached101) uses.push_back(Use("/f", f, 101));
        EXPECT_EQ(Uses(h), uses);
        if (!c.cached101) {
            EXPECT_EQ(Files(h.Path("/kq/template/vc")), std::vector<std::string>{"/cache.db"});
        }
        // A failed link of the second copy leaves its hard link for a clean.
        if (c.fault == "cachefail" && c.id == 102) {
            EXPECT_TRUE(SameFile(h.Area(u1, "/f"), h.Area(u2, "/f")));
        }
    }
}

// Two files that differ in content but have the same size and MD5 digest
// (a published collision pair, extended by a common suffix).
std::string Colliding(int which) {
    return kqtest::Md5CollidingBlock(which) + Bytes(4000, 21);
}

// The warning that a file equal in size and digest to a cache file has
// other bytes (`area` is a host path; the message names the in-run path).
std::string Differs(int id, const std::string &area) {
    const std::string in_run = area.substr(area.find("/kq/template/"));
    return M("File /kq/root/%d/f differs from %s despite equal size and MD5, Skipping ...", id, in_run.c_str());
}

TEST(KqcacheFaults, CollidingFilesOfOneRunAreNotTakenAsIdentical) {
    const std::string a = Colliding(0), b = Colliding(1);
    ASSERT_NE(a, b);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_EQ(Md5(a), Md5(b));

    TestHost h;
    const std::string u1 = h.Add(101), u2 = h.Add(102), u3 = h.Add(103);
    ASSERT_TRUE(h.ok() && h.Write({101, 103}, "/f", a) && h.Write({102}, "/f", b) &&
                h.Write({101}, "/g", a) && h.Write({102}, "/g", b));
    kqsim::RunResult r = h.Run({"101", "102", "103"});
    EXPECT_EQ(r.status, 0) << Show(r);
    // 102's /f is found in the database by path, size and digest; the byte
    // comparison with 101's cache file tells it apart (a warning).
    EXPECT_EQ(r.err, Differs(102, h.Area(u1, "/f")));
    // 101's /f matches 103's, not 102's colliding one; /g matches nothing.
    EXPECT_EQ(Entry(h, 101, "/f", a), "shortcut:" + LinkText(u1, "/f"));
    EXPECT_EQ(Entry(h, 102, "/f", b), "file");
    EXPECT_EQ(Entry(h, 103, "/f", a), "shortcut:" + LinkText(u3, "/f"));
    EXPECT_EQ(Entry(h, 101, "/g", a), "file");
    EXPECT_EQ(Entry(h, 102, "/g", b), "file");
    EXPECT_FALSE(Exists(h.Path("/kq/template/vc/" + u2)));
    EXPECT_EQ(Uses(h), Sorted({Use("/f", a, 101), Use("/f", a, 103)}));
}

TEST(KqcacheFaults, CollidingFileIsNotLinkedToACachedOne) {
    const std::string a = Colliding(0), b = Colliding(1);
    TestHost h;
    const std::string u1 = h.Add(101), u2 = h.Add(102), u3 = h.Add(103);
    ASSERT_TRUE(h.ok() && h.Write({101, 102}, "/f", a) && h.Write({103}, "/f", b));
    kqsim::RunResult r = h.Run({"101", "102"});
    ASSERT_EQ(r.status, 0) << Show(r);
    ASSERT_EQ(Uses(h), Sorted({Use("/f", a, 101), Use("/f", a, 102)}));

    // The database knows a file at /f of that size and digest; the bytes
    // differ, so 103's copy stays its own (and no failed link is reported).
    r = h.Run({"103"});
    EXPECT_EQ(r.status, 0) << Show(r);
    EXPECT_TRUE(r.err == Differs(103, h.Area(u1, "/f")) || r.err == Differs(103, h.Area(u2, "/f"))) << r.err;
    EXPECT_EQ(Entry(h, 103, "/f", b), "file");
    EXPECT_FALSE(Exists(h.Area(u3, "/f")));
    EXPECT_EQ(Entry(h, 101, "/f", a), "shortcut:" + LinkText(u1, "/f"));
    EXPECT_EQ(Entry(h, 102, "/f", a), "shortcut:" + LinkText(u2, "/f"));
    EXPECT_EQ(Uses(h), Sorted({Use("/f", a, 101), Use("/f", a, 102)}));
}

}  // namespace
}  // namespace kqcache_e2e
