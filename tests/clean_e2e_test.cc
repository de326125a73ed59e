// End-to-end tests of "kqcache -C": the simulated program cleans a
// container's cache directory on a fresh simulated host per case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/host/host.h"
#include "src/dirindex.h"
#include "src/dirindex_testing.h"
#include "src/wrappers.h"
#include "testing/temp_dir.h"

namespace {

constexpr char kUuid[] = "0c0ffee0-1111-2222-3333-444455556666";
constexpr char kOther[] = "0c0ffee0-9999-8888-7777-666655554444";

class CleanE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        ASSERT_EQ(0, kqsim::host_create(scratch_ / "h", &host_)) << kqsim::last_error();
        kqsim::ContainerSpec spec;
        spec.id = 101;
        spec.uuid = kUuid;
        ASSERT_EQ(0, kqsim::add_container(host_, spec)) << kqsim::last_error();
        spec.id = 102;
        spec.uuid = kOther;
        ASSERT_EQ(0, kqsim::add_container(host_, spec)) << kqsim::last_error();
        // A first clean (there is no cache directory yet) makes cache.db.
        kqsim::RunResult made = Run({"-C", "101"});
        ASSERT_EQ(0, made.status) << made.err;
        Sql("DELETE FROM uuids; INSERT INTO uuids(id, vpsid, uuid) VALUES(1, 101, '" +
            std::string(kUuid) + "'), (2, 102, '" + kOther + "');");
    }
    void TearDown() override {
        if (!immutable_.empty()) set_fs_flags(immutable_.c_str(), 0);
    }

    kqsim::RunResult Run(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"kqcache"};
        argv.insert(argv.end(), args.begin(), args.end());
        kqsim::RunResult result;
        EXPECT_EQ(0, kqsim::run_in_host(host_, argv, kqsim::RunOptions(), &result))
            << kqsim::last_error();
        return result;
    }

    // Host paths of the cache file of `rel` and of container 101's entry.
    std::string Area(const std::string &rel) const {
        return kqsim::template_dir(host_) + "/vc/" + kUuid + "/___" + rel;
    }
    std::string Private(const std::string &rel) const { return kqsim::files_dir(host_, 101) + rel; }
    static std::string Link(const std::string &rel) {
        return std::string("////vc/") + kUuid + "/___" + rel;
    }

    void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << content;
        ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
    }
    // A cache file of 101 and its row (file id `id`, used by the listed uids).
    void Cached(int id, const std::string &rel, const std::vector<int> &uids) {
        WriteFile(Area(rel), "content of " + rel);
        Sql("INSERT INTO files(id, md5, size, path) VALUES(" + std::to_string(id) + ", 'x', 1, '" +
            rel + "');");
        for (int uid : uids) {
            Sql("INSERT INTO caches VALUES(" + std::to_string(id) + ", " + std::to_string(uid) +
                ", 1);");
        }
    }

    void Sql(const std::string &sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(SQLITE_OK,
                  sqlite3_open((kqsim::template_dir(host_) + "/vc/cache.db").c_str(), &db));
        char *message = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message))
            << sql << ": " << (message != nullptr ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
    // Rows of `sql`, columns joined by "|".
    std::vector<std::string> Rows(const std::string &sql) {
        std::vector<std::string> rows;
        sqlite3 *db = nullptr;
        EXPECT_EQ(SQLITE_OK,
                  sqlite3_open((kqsim::template_dir(host_) + "/vc/cache.db").c_str(), &db));
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr)) << sql;
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); i++) {
                if (i > 0) row += "|";
                const unsigned char *text = sqlite3_column_text(stmt, i);
                row += text != nullptr ? reinterpret_cast<const char *>(text) : "NULL";
            }
            rows.push_back(row);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return rows;
    }
    std::vector<std::string> Caches() {
        return Rows("SELECT id, uid FROM caches ORDER BY id, uid;");
    }
    std::vector<std::string> Files() { return Rows("SELECT id, path FROM files ORDER BY id;"); }

    // An indexed directory of 101 at `rel` whose index lists `name` with
    // the link string `link`.
    void Indexed(const std::string &rel, const std::string &name, const std::string &link) {
        std::string dir = Private(rel);
        std::filesystem::create_directories(dir);
        ASSERT_EQ(0, kqfs_test::WriteIndexed(dir, {{name, link}}, 7)) << dir;
    }

    static bool Exists(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    kqtest::TempDir scratch_{"/tmp", "kqclean-e2e"};
    kqsim::Host host_;
    std::string immutable_;  // a directory given the immutable flag
};

// A cache file that no link names any more goes with its row; files that a
// shortcut and a magic symlink (both naming one), or an index entry, name
// stay; files without any use leave the database.
TEST_F(CleanE2eTest, RemovesWhatNoLinkNames) {
    Cached(1, "/etc/gone", {1, 2});  // 102's use of the file stays
    Cached(2, "/etc/kept", {1});
    Cached(3, "/usr/lib/indexed", {1});
    Sql("INSERT INTO files(id, md5, size, path) VALUES(4, 'x', 1, '/orphan');");
    WriteFile(Private("/etc/gone"), "the container's own copy now");
    WriteFile(Private("/etc/kept"), Link("/etc/kept"), 01644);  // shortcut
    std::filesystem::create_directories(Private("/opt"));
    ASSERT_EQ(0, symlink(Link("/etc/kept").c_str(), Private("/opt/kept").c_str()));
    Indexed("/usr/lib", "indexed", Link("/usr/lib"));

    kqsim::RunResult r = Run({"-v", "-C", "101"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string("Removing /kq/template") + Link("/etc/gone") + "\n", r.err);
    EXPECT_FALSE(Exists(Area("/etc/gone")));
    EXPECT_TRUE(Exists(Area("/etc/kept")));
    EXPECT_TRUE(Exists(Area("/usr/lib/indexed")));
    EXPECT_EQ(Caches(), (std::vector<std::string>{"1|2", "2|1", "3|1"}));
    EXPECT_EQ(Files(),
              (std::vector<std::string>{"1|/etc/gone", "2|/etc/kept", "3|/usr/lib/indexed"}));

    // A second clean finds nothing to do.
    r = Run({"-C", "101"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(Caches(), (std::vector<std::string>{"1|2", "2|1", "3|1"}));
}

TEST_F(CleanE2eTest, WithoutCacheDirectoryOnlyUnusedRowsGo) {
    Sql("INSERT INTO files(id, md5, size, path) VALUES(1, 'x', 1, '/used'), (2, 'x', 1, '/unused');"
        "INSERT INTO caches VALUES(1, 1, 1);");
    WriteFile(Private("/used"), "not linked at all");
    kqsim::RunResult r = Run({"-v", "-C", "101"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Cache area do't exist for VE  101\n", r.err);
    EXPECT_EQ(Caches(), std::vector<std::string>{"1|1"});
    EXPECT_EQ(Files(), std::vector<std::string>{"1|/used"});
}

// A private area that can't be walked in full (here an index that fails
// its check) removes nothing.
TEST_F(CleanE2eTest, FailedWalkRemovesNothing) {
    Cached(1, "/etc/gone", {1});
    Sql("INSERT INTO files(id, md5, size, path) VALUES(2, 'x', 1, '/orphan');");
    Indexed("/usr/lib", "indexed", Link("/usr/lib"));
    WriteFile(Private("/usr/lib/._kqlnk_."), "not an index");
    kqsim::RunResult r = Run({"-C", "101"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Error while scaning private area /kq/private/101/fs/root\n", r.err);
    EXPECT_TRUE(Exists(Area("/etc/gone")));
    EXPECT_EQ(Caches(), std::vector<std::string>{"1|1"});
    EXPECT_EQ(Files(), std::vector<std::string>{"1|/etc/gone"});
}

TEST_F(CleanE2eTest, FileThatCannotBeDeletedKeepsItsRow) {
    Cached(1, "/etc/gone", {1});
    Sql("INSERT INTO files(id, md5, size, path) VALUES(2, 'x', 1, '/orphan');");
    immutable_ = Area("/etc");
    ASSERT_EQ(0, set_fs_flags(immutable_.c_str(), FS_IMMUTABLE_FL)) << strerror(errno);
    kqsim::RunResult r = Run({"-C", "101"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(std::string("Error while removing /kq/template") + Link("/etc/gone") + "\n", r.err);
    EXPECT_TRUE(Exists(Area("/etc/gone")));
    EXPECT_EQ(Caches(), std::vector<std::string>{"1|1"});
    EXPECT_EQ(Files(), std::vector<std::string>{"1|/etc/gone"});
}

// A container that renames and swaps its linked directories as fast as it
// can while its cache directory is cleaned again and again: every file that
// a link names survives every clean; a clean removes nothing or exactly
// what no link names; once the container rests, one clean removes all that.
TEST_F(CleanE2eTest, RacingContainerLosesNoLinkedFile) {
    // Slots t0/s .. t3/s: the first two hold a directory of links, the
    // others an empty one.
    std::vector<std::string> linked;
    for (int t = 0; t < 4; t++) {
        std::string slot = "/t" + std::to_string(t) + "/s";
        std::filesystem::create_directories(Private(slot));
        for (int i = 0; t < 2 && i < 25; i++) {
            std::string rel = slot + "/f" + std::to_string(i);
            linked.push_back(rel);
            Cached(static_cast<int>(linked.size()), rel, {1});
            ASSERT_EQ(0, symlink(Link(rel).c_str(), Private(rel).c_str()));
        }
    }
    std::atomic<bool> stop(false);
    std::atomic<long> moves(0);
    std::thread racer([&] {
        std::mt19937 random(7);
        while (!stop) {
            std::string a = Private("/t" + std::to_string(random() % 4) + "/s");
            std::string b = Private("/t" + std::to_string(random() % 4) + "/s");
            if (a == b) continue;
            if (random() % 2 == 0) {
                renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
            } else {
                // Into another part and back.
                std::string away = b + "-away";
                if (rename(a.c_str(), away.c_str()) == 0) rename(away.c_str(), a.c_str());
            }
            moves++;
        }
    });

    int id = static_cast<int>(linked.size());
    std::string restless;
    int removing = 0;
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string junk = "/junk/r" + std::to_string(round);
        Cached(++id, junk, {1});
        kqsim::RunResult r = Run({"-v", "-C", "101"});
        EXPECT_EQ(0, r.status);
        int lost = 0;
        for (const std::string &rel : linked) lost += Exists(Area(rel)) ? 0 : 1;
        ASSERT_EQ(0, lost) << r.err;
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(" kept changing during ") != std::string::npos) {
                restless = line;
            } else {
                EXPECT_EQ(0u, line.find("Removing /kq/template" + Link("/junk/r"))) << line;
                removing++;
            }
        }
    }
    stop = true;
    racer.join();
    std::cout << moves << " moves, " << removing << " junk files removed while racing"
              << (restless.empty() ? "" : "; also: " + restless) << "\n";

    // At rest, the clean removes every file that no link names.
    kqsim::RunResult r = Run({"-C", "101"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.err);
    for (const std::string &rel : linked) EXPECT_TRUE(Exists(Area(rel))) << rel;
    for (int round = 0; round < 30; round++) {
        EXPECT_FALSE(Exists(Area("/junk/r" + std::to_string(round)))) << round;
    }
    EXPECT_EQ(linked.size(), Caches().size());
}

}  // namespace
