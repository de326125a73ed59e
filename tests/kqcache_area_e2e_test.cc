// kqcache end to end: the cache-area action (-r) after a restore, and the
// delete action (-d).
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/kqcache_fixture.h"

namespace kqcache_e2e {
namespace {


// A restore brought back the cache directories, duplicates as separate
// copies or (104) still hard-linked, and no database: -r records every
// file and makes duplicates hard links again.
TEST(KqcacheArea, CacheAreaAfterRestore) {
    // Exercises -r on areas that a restore rebuilt without a database, where duplicates are either
    // separate copies or already hard-linked.
    TestHost h;
    const std::string u1 = h.Add(101), u2 = h.Add(102), u3 = h.Add(103), u4 = h.Add(104);
    const std::string big = Bytes(5000, 30), x = Bytes(3000, 31), y = Bytes(2500, 32), z = Bytes(100, 33);
    ASSERT_TRUE(h.ok() && WriteFile(h.Area(u1, "/etc/big"), big) && WriteFile(h.Area(u1, "/usr/x"), x) &&
                WriteFile(h.Area(u2, "/etc/big"), big) && WriteFile(h.Area(u2, "/usr/y"), y) &&
                WriteFile(h.Area(u2, "/lib/z", "pkg"), z) && WriteFile(h.Area(u4, "/etc/big"), ""));
    // Replaces 104's empty file with a hard link to 101's copy, while 101 and 102 keep separate
    // copies of the same bytes.
    ASSERT_EQ(unlink(h.Area(u4, "/etc/big").c_str()), 0);
    ASSERT_EQ(link(h.Area(u1, "/etc/big").c_str(), h.Area(u4, "/etc/big").c_str()), 0);
    ASSERT_FALSE(SameFile(h.Area(u1, "/etc/big"), h.Area(u2, "/etc/big")));

    // No files were written into 103's area, and the expected "Unable to open" line below depends
    // on that.
    kqsim::RunResult r = h.Run({"-v", "-r", "101", "102", "103", "104"});
    EXPECT_EQ(r.status, 0) << Show(r);
    const std::string head = VcLine(u1, 101) + SubdirLine(u1, 101, "___") + VcLine(u2, 102);
    const std::string tail = VcLine(u3, 103) +
                             M("Unable to open %s directory - skipping\n", ("/kq/template/vc/" + u3).c_str()) +
                             VcLine(u4, 104) + SubdirLine(u4, 104, "___");
    // 102 has two source subdirectories, "___" and "pkg", that may be walked in either order, so
    // both outputs are accepted.
    const std::string order1 = head + SubdirLine(u2, 102, "___") + SubdirLine(u2, 102, "pkg") + tail;
    const std::string order2 = head + SubdirLine(u2, 102, "pkg") + SubdirLine(u2, 102, "___") + tail;
    EXPECT_TRUE(r.err == order1 || r.err == order2) << r.err;
    // An empty log shows that -r ran no mount or unmount commands.
    EXPECT_TRUE(h.Log().empty()) << Join(h.Log());

    // Six uses spread over four distinct files; the three uses of /etc/big share one file row.
    const std::vector<std::string> uses = Sorted({Use("/etc/big", big, 101), Use("/etc/big", big, 102),
                                                  Use("/etc/big", big, 104),
                                                  Use("/usr/x", x, 101), Use("/usr/y", y, 102),
                                                  Use("/lib/z", z, 102, "pkg")});
    EXPECT_EQ(Uses(h), uses);
    EXPECT_EQ(Query(h, "SELECT source FROM sources ORDER BY source;"), (std::vector<std::string>{"___", "pkg"}));
    // The default source "___" is expected to hold id 1.
    EXPECT_EQ(Query(h, "SELECT source FROM sources WHERE id = 1;"), std::vector<std::string>{"___"});
    EXPECT_EQ(Query(h, "SELECT vpsid, uuid FROM uuids ORDER BY vpsid;"),
              (std::vector<std::string>{"101|" + u1, "102|" + u2, "103|" + u3, "104|" + u4}));
    // 102's separate copy now shares 101's inode and keeps its content.
    EXPECT_TRUE(SameFile(h.Area(u1, "/etc/big"), h.Area(u2, "/etc/big")));
    EXPECT_EQ(ReadFile(h.Area(u2, "/etc/big")), big);
    EXPECT_EQ(Files(h.Path("/kq/template/vc/" + u2)),
              (std::vector<std::string>{"/___/etc/big", "/___/usr/y", "/pkg/lib/z"}));
    // 104's area, hard-linked before the run, is recorded and stays linked to 101's copy.
    EXPECT_EQ(Files(h.Path("/kq/template/vc/" + u4)), std::vector<std::string>{"/___/etc/big"});
    EXPECT_TRUE(SameFile(h.Area(u1, "/etc/big"), h.Area(u4, "/etc/big")));

    // A second pass finds everything registered already.
    r = h.Run({"-r", "102", "101", "104"});
    // The second run takes the ids in another order and leaves out 103, yet the uses are unchanged
    // and there are still four file rows, so nothing was recorded twice.
    EXPECT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(Uses(h), uses);
    EXPECT_EQ(Query(h, "SELECT count(*) FROM files;"), std::vector<std::string>{"4"});
}

TEST(KqcacheArea, DeleteRemovesDirectoryAndRows) {
    TestHost h;
    const std::string u1 = h.Add(101), u2 = h.Add(102);
    const std::string a = Bytes(3000, 34), b = Bytes(7000, 35);
    ASSERT_TRUE(h.ok() && h.Write({101, 102}, "/a", a) && h.Write({101, 102}, "/sub/b", b));
    // A plain caching run first fills both areas and the database: two files in each of two
    // containers give four uses.
    kqsim::RunResult r = h.Run({"101", "102"});
    ASSERT_EQ(r.status, 0) << Show(r);
    ASSERT_EQ(Uses(h).size(), 4u);
    // The log is cleared so that the check after -d sees only the commands that -d ran.
    ASSERT_EQ(kqsim::clear_log(h.host()), 0);

    r = h.Run({"-d", "102"});
    EXPECT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(h.Log().empty()) << Join(h.Log());
    // Deleting 102 removes its whole area directory, its uses and its uuids row, and leaves 101's
    // area and shortcuts as they were.
    EXPECT_FALSE(Exists(h.Path("/kq/template/vc/" + u2)));
    EXPECT_EQ(Files(h.Path("/kq/template/vc/" + u1)), (std::vector<std::string>{"/___/a", "/___/sub/b"}));
    EXPECT_EQ(Uses(h), Sorted({Use("/a", a, 101), Use("/sub/b", b, 101)}));
    EXPECT_EQ(Query(h, "SELECT vpsid, uuid FROM uuids;"), std::vector<std::string>{"101|" + u1});
    // 101 still reaches /a through its shortcut into its own area after 102 has gone.
    EXPECT_EQ(Entry(h, 101, "/a", a), "shortcut:" + LinkText(u1, "/a"));

    // The last user gone, the files are forgotten too.
    r = h.Run({"--delete", "101"});
    // The long form --delete acts like -d; removing the last user also empties the files and
    // caches tables.
    EXPECT_EQ(r.status, 0) << Show(r);
    EXPECT_FALSE(Exists(h.Path("/kq/template/vc/" + u1)));
    EXPECT_EQ(Query(h, "SELECT count(*) FROM files;"), std::vector<std::string>{"0"});
    EXPECT_EQ(Query(h, "SELECT count(*) FROM caches;"), std::vector<std::string>{"0"});
    EXPECT_EQ(Query(h, "SELECT count(*) FROM uuids;"), std::vector<std::string>{"0"});

    // A container without a UUID has nothing to delete and gets none.
    ASSERT_EQ(h.Add(103, ContainerOpts().NoUuid()), "");
    // -v makes the skip message visible in err.
    r = h.Run({"-v", "-d", "103"});
    EXPECT_EQ(r.status, 0) << Show(r);
    EXPECT_EQ(r.err, M("Skip Container %d with action None!\n", 103));
    // Uuid stays empty, so the delete run gave 103 no UUID.
    EXPECT_EQ(h.Uuid(103), "");
}

}  // namespace
}  // namespace kqcache_e2e
