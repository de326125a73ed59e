// File caching on a small simulated host, in this process: what is moved,
// linked and recorded, and the faults that must not be: files of equal MD5
// but other bytes linked, links of a container followed, a file changed after
// its comparison trusted.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/caching.h"
#include "cache/digest_memo.h"
#include "cache/kqcache.h"
#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "sim/kqctl/testing_host.h"
#include "support/config.h"
#include "support/message.h"
#include "testing/test_util.h"

namespace {

using kqtest::CaptureFd;
using kqtest::Md5CollidingBlock;
using kqtest::Pattern;
using kqtest::ReadFile;

class CachingTest : public ::testing::Test {
 protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: containers are bind-mounted in a private mount namespace";
        }
        kqsim::test::enter_private_mount_namespace();
        snprintf(template_dir, kMaxPath, "%s", host_.template_dir().c_str());
        ASSERT_EQ(cachedbOpen(), 0);
        quiet = 0;
        verbose = 1;
        size_limit = 2048;
        container_table.clear();
        run_digests.clear();
    }
    void TearDown() override {
        cachedbClose();
        container_table.clear();
        run_digests.clear();
    }

    std::string Uuid(int id) const { return "00000000-0000-4000-8000-000000000" + std::to_string(id); }

    void AddContainer(int id) {
        host_.add_container(id, 4, "005.004");
        host_.mount(id, 4);
    }
    std::string File(int id, const std::string &rel) const { return host_.private_root(id, 4) + rel; }
    void Write(int id, const std::string &rel, const std::string &content) const { host_.write(File(id, rel), content); }
    std::string CacheFile(int id, const std::string &rel) const {
        return host_.template_dir() + "/vc/" + Uuid(id) + "/___" + rel;
    }

    // The table of a run over the containers.
    void Table(const std::vector<int> &ids) {
        container_table.clear();
        run_digests.clear();
        for (int id : ids) {
            Container entry = empty_container(id);
            entry.action = ACTION_CACHE;
            ASSERT_EQ(read_container_config(id, &entry), 0);
            ASSERT_EQ(entry.kqfs_class, 2);
            snprintf(entry.uuid, sizeof entry.uuid, "%s", Uuid(id).c_str());
            container_table.push_back(entry);
        }
    }
    // One run, each container walked in turn.
    void Run(const std::vector<int> &ids) {
        Table(ids);
        for (Container &entry : container_table) cache_container(&entry);
    }

    // "link:" + text for a shortcut, "file" for a plain regular file.
    std::string Kind(int id, const std::string &rel) const {
        struct stat st;
        if (lstat(File(id, rel).c_str(), &st) != 0) return "missing";
        if (S_ISREG(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return "link:" + ReadFile(File(id, rel));
        return S_ISREG(st.st_mode) ? "file" : "other";
    }
    std::string Link(int id, const std::string &rel) const { return "link:////vc/" + Uuid(id) + "/___" + rel; }

    static std::string Sql(const std::string &query) {
        std::string out;
        sqlite3_exec(cachedbHandle(), query.c_str(),
                     [](void *text, int n, char **values, char **) {
                         auto *s = static_cast<std::string *>(text);
                         for (int i = 0; i < n; i++) *s += std::string(i ? "|" : "") + (values[i] ? values[i] : "~");
                         *s += "\n";
                         return 0;
                     },
                     &out, nullptr);
        return out;
    }

    kqsim::test::TestingHost host_;
};

TEST_F(CachingTest, FirstContainerMovedLaterOnesLinked) {
    for (int id : {101, 102, 103}) AddContainer(id);
    const std::string shared = Pattern(70000, 1);
    for (int id : {101, 102, 103}) Write(id, "/usr/lib/shared", shared);
    Write(101, "/etc/only", Pattern(5000, 2));       // in one container only
    Write(101, "/etc/limit", Pattern(2048, 3));      // exactly the size limit
    Write(102, "/etc/limit", Pattern(2048, 3));
    Write(101, "/etc/linked", Pattern(4000, 4));     // two names in one area
    Write(102, "/etc/linked", Pattern(4000, 4));
    ASSERT_EQ(link(File(101, "/etc/linked").c_str(), File(101, "/etc/linked2").c_str()), 0);

    CaptureFd capture(2);
    Run({101, 102});
    EXPECT_EQ(Kind(101, "/usr/lib/shared"), Link(101, "/usr/lib/shared"));
    EXPECT_EQ(Kind(102, "/usr/lib/shared"), Link(102, "/usr/lib/shared"));
    EXPECT_EQ(ReadFile(CacheFile(101, "/usr/lib/shared")), shared);
    struct stat a, b;
    ASSERT_EQ(stat(CacheFile(101, "/usr/lib/shared").c_str(), &a), 0);
    ASSERT_EQ(stat(CacheFile(102, "/usr/lib/shared").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);  // one copy
    for (const char *rel : {"/etc/only", "/etc/limit", "/etc/linked"}) EXPECT_EQ(Kind(101, rel), "file") << rel;
    EXPECT_NE(capture.text().find("Hardlinks found " + File(101, "/etc/linked") + "!\n"), std::string::npos);
    EXPECT_EQ(Sql("SELECT path, size FROM files;"), "/usr/lib/shared|70000\n");
    EXPECT_EQ(Sql("SELECT uuids.vpsid, caches.sourceid FROM caches, uuids WHERE caches.uid = uuids.id ORDER BY 1;"),
              "101|1\n102|1\n");

    // A later run with one container: linked through the database.
    Run({103});
    EXPECT_EQ(Kind(103, "/usr/lib/shared"), Link(103, "/usr/lib/shared"));
    EXPECT_EQ(Sql("SELECT count(*) FROM caches;"), "3\n");
}

// A container's root user can make two files of one size and MD5: they are
// never taken as identical, neither in one run nor through the database.
TEST_F(CachingTest, EqualMd5OtherBytesNeverLinked) {
    for (int id : {101, 102, 103}) AddContainer(id);
    const std::string suffix = Pattern(4000, 5);
    Write(101, "/bin/tool", Md5CollidingBlock(0) + suffix);
    Write(102, "/bin/tool", Md5CollidingBlock(1) + suffix);
    Write(103, "/bin/tool", Md5CollidingBlock(0) + suffix);

    Run({101, 102});
    EXPECT_EQ(Kind(101, "/bin/tool"), "file");
    EXPECT_EQ(Kind(102, "/bin/tool"), "file");
    EXPECT_EQ(Sql("SELECT count(*) FROM files;"), "0\n");

    Run({101, 103});
    ASSERT_EQ(Kind(103, "/bin/tool"), Link(103, "/bin/tool"));
    CaptureFd capture(2);
    Run({102});
    EXPECT_EQ(Kind(102, "/bin/tool"), "file");
    EXPECT_EQ(ReadFile(File(102, "/bin/tool")), Md5CollidingBlock(1) + suffix);
    EXPECT_NE(capture.text().find("File " + host_.ve_root(102) + "/bin/tool differs from"), std::string::npos)
        << capture.text();
    EXPECT_EQ(Sql("SELECT count(*) FROM caches;"), "2\n");
}

// Neither walk follows a container's symbolic links: a linked directory is
// not entered, and a later container's link does not count as its file.
TEST_F(CachingTest, LinksOfTheContainerAreNotFollowed) {
    for (int id : {101, 102}) AddContainer(id);
    const std::string outside = host_.dir() + "/outside";
    const std::string content = Pattern(9000, 6);
    host_.write(outside + "/secret", content);
    Write(101, "/etc/secret", content);
    ASSERT_EQ(symlink(outside.c_str(), File(102, "/etc").c_str()), 0);  // 102: /etc -> outside
    Write(102, "/var/keep", content);
    ASSERT_EQ(symlink(outside.c_str(), File(101, "/var").c_str()), 0);  // 101: /var -> outside
    host_.write(outside + "/keep", content);

    Run({101, 102});
    EXPECT_EQ(Kind(101, "/etc/secret"), "file");
    EXPECT_EQ(ReadFile(outside + "/secret"), content);
    EXPECT_EQ(ReadFile(outside + "/keep"), content);
    EXPECT_EQ(Kind(102, "/var/keep"), "file");
    EXPECT_EQ(Sql("SELECT count(*) FROM files;"), "0\n");
}

// The digest of a later container's file, learnt while it was compared, is
// trusted only while the file is unchanged.
TEST_F(CachingTest, FileChangedAfterItsComparisonIsReadAgain) {
    for (int id : {101, 102, 103}) AddContainer(id);
    const std::string first = Pattern(12000, 7);
    std::string second = first;
    second[11999] ^= 1;
    for (int id : {101, 102, 103}) Write(id, "/lib/a", first);
    usleep(100000);  // digests of files changed a moment ago are not kept

    Table({101, 102, 103});
    cache_container(&container_table[0]);
    ASSERT_EQ(Kind(101, "/lib/a"), Link(101, "/lib/a"));
    EXPECT_GE(run_digests.size(), 2u);
    Write(102, "/lib/a", second);  // rewritten after 101's walk compared it
    cache_container(&container_table[1]);
    cache_container(&container_table[2]);
    EXPECT_EQ(Kind(102, "/lib/a"), "file");
    EXPECT_EQ(ReadFile(File(102, "/lib/a")), second);
    EXPECT_EQ(Kind(103, "/lib/a"), Link(103, "/lib/a"));
    EXPECT_EQ(ReadFile(CacheFile(103, "/lib/a")), first);
}

}  // namespace
