// The clean action in this process, on a private area that a test changes
// as a live container would while the clean walks it.
#include "cache/clean.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "support/config.h"
#include "support/message.h"
#include "testing/test_util.h"

namespace {

using kqtest::CaptureFd;
using kqtest::Exists;
using kqtest::TempDir;

constexpr char kUuid[] = "0c0ffee0-1111-2222-3333-444455556666";

class CleanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        snprintf(template_dir, kMaxPath, "%s/template", tmp_.path().c_str());
        ASSERT_EQ(0, mkdir(template_dir, 0755));
        ASSERT_EQ(0, cachedbOpen());
        ASSERT_EQ(0, cachedbUpdateUUID(101, kUuid, nullptr));
        entry_ = empty_container(101);
        snprintf(entry_.uuid, sizeof entry_.uuid, "%s", kUuid);
        snprintf(entry_.ve_private, sizeof entry_.ve_private, "%s/private", tmp_.path().c_str());
        std::filesystem::create_directories(Root());
        quiet = 0;
        verbose = 2;  // "Removing ..." shows
    }
    void TearDown() override {
        if (cachedbHandle() != nullptr) cachedbClose();
        verbose = 1;
    }

    std::string Root() const { return std::string(entry_.ve_private) + "/root"; }
    std::string Area(const std::string &rel) const {
        return std::string(template_dir) + "/vc/" + kUuid + "/___/" + rel;
    }
    static std::string Link(const std::string &rel) {
        return std::string("////vc/") + kUuid + "/___/" + rel;
    }

    // A cache file of 101 and its row.
    void Cached(const std::string &rel) {
        std::filesystem::create_directories(std::filesystem::path(Area(rel)).parent_path());
        kqtest::WriteFile(Area(rel), "content of " + rel);
        ASSERT_EQ(
            0, cachedbNewFile(("/" + rel).c_str(), 11, "0123456789abcdef0123456789abcdef", 1, 1));
    }
    // A magic symlink or a shortcut at `rel` of the private area.
    void Symlink(const std::string &rel, const std::string &text) {
        std::filesystem::create_directories(
            std::filesystem::path(Root() + "/" + rel).parent_path());
        ASSERT_EQ(0, symlink(text.c_str(), (Root() + "/" + rel).c_str())) << rel;
    }
    void Shortcut(const std::string &rel, const std::string &text) {
        std::filesystem::create_directories(
            std::filesystem::path(Root() + "/" + rel).parent_path());
        kqtest::WriteFile(Root() + "/" + rel, text);
        ASSERT_EQ(0, chmod((Root() + "/" + rel).c_str(), 01644)) << rel;
    }
    // Paths of the files still used by 101 in the database, sorted.
    std::set<std::string> Used() {
        std::set<std::string> used;
        std::istringstream rows(cachedb_query(
            "SELECT path FROM files WHERE id IN (SELECT id FROM caches WHERE uid = 1);"));
        for (std::string row; std::getline(rows, row);) used.insert(row);
        return used;
    }
    static std::string cachedb_query(const std::string &sql) {
        std::string out;
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(cachedbHandle(), sql.c_str(), -1, &stmt, nullptr));
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            out += reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            out += "\n";
        }
        sqlite3_finalize(stmt);
        return out;
    }
    int Clean(clean_dir_hook hook, void *data, std::string *err) {
        CaptureFd capture(2);
        int result = clean_container_cache_hooked(&entry_, hook, data);
        *err = capture.Finish();
        return result;
    }

    TempDir tmp_;
    Container entry_;
};

// Two parts of the tree, a/x and b/y, each with links to ten cache files.
// As soon as the walk has read one of them, the other moves into it from a
// part not yet walked (its parent still unread): the walk can't see its
// links where they were nor where they went.
struct MoveIntoWalkedPart {
    std::string root;
    std::set<std::string> read;
    std::string moved;  // the move made, once

    static void Hook(void *data, const char *path) {
        auto *self = static_cast<MoveIntoWalkedPart *>(data);
        if (self->moved.empty()) {
            if (self->read.count("a/x") != 0 && self->read.count("b") == 0) {
                self->Move("b/y", "a/x/y");
            } else if (self->read.count("b/y") != 0 && self->read.count("a") == 0) {
                self->Move("a/x", "b/y/x");
            }
        }
        self->read.insert(path);
    }
    void Move(const std::string &from, const std::string &to) {
        ASSERT_EQ(0, rename((root + "/" + from).c_str(), (root + "/" + to).c_str()));
        moved = from + " -> " + to;
    }
};

TEST_F(CleanTest, DirectoryMovedIntoAWalkedPartKeepsItsFiles) {
    std::vector<std::string> linked;
    for (const char *part : {"a/x", "b/y"}) {
        for (int i = 0; i < 10; i++) {
            std::string rel = std::string(part) + "/f" + std::to_string(i);
            Cached(rel);
            Symlink(rel, Link(rel));
            linked.push_back(rel);
        }
    }
    Cached("gone");
    Cached("sub/gone");

    MoveIntoWalkedPart move;
    move.root = Root();
    std::string err;
    EXPECT_EQ(0, Clean(&MoveIntoWalkedPart::Hook, &move, &err));
    ASSERT_FALSE(move.moved.empty()) << "the walk never reached the moment of the move";
    SCOPED_TRACE(move.moved);

    for (const std::string &rel : linked) EXPECT_TRUE(Exists(Area(rel))) << rel;
    EXPECT_FALSE(Exists(Area("gone")));
    EXPECT_FALSE(Exists(Area("sub/gone")));
    std::set<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    EXPECT_EQ(lines,
              (std::set<std::string>{"Removing " + std::string(template_dir) + Link("gone"),
                                     "Removing " + std::string(template_dir) + Link("sub/gone")}))
        << err;
    std::set<std::string> used;
    for (const std::string &rel : linked) used.insert("/" + rel);
    EXPECT_EQ(Used(), used);
}

// A tree that changes during every walk: nothing is removed, and the clean
// says so.
TEST_F(CleanTest, TreeThatNeverHoldsStillLosesNothing) {
    Cached("a/f");
    Symlink("a/f", Link("a/f"));
    Cached("gone");
    std::string root = Root();
    auto churn = [](void *data, const char *) {
        const std::string &dir = *static_cast<std::string *>(data);
        // A new entry in the root, whatever the walk is reading.
        static int n = 0;
        kqtest::WriteFile(dir + "/tmp" + std::to_string(n++), "");
    };
    std::string err;
    EXPECT_EQ(4, Clean(churn, &root, &err));
    EXPECT_EQ("Private area " + root + " kept changing during 5 walks; no cache file removed\n",
              err);
    EXPECT_TRUE(Exists(Area("a/f")));
    EXPECT_TRUE(Exists(Area("gone")));
    EXPECT_EQ(Used(), (std::set<std::string>{"/a/f", "/gone"}));
}

// Every spelling of a reference to a cache file keeps the file; a
// reference with ".." (which the file system refuses) keeps nothing.
TEST_F(CleanTest, EverySpellingOfALinkKeepsItsFile) {
    struct Case {
        const char *rel;   // cache file and entry of the private area
        bool shortcut;     // else a magic symlink
        std::string text;  // the link text
        bool kept;
    };
    const std::string base = std::string("////vc/") + kUuid + "/___";
    const Case cases[] = {
        {"etc/keep", true, base + "//etc/keep", true},
        {"etc/keep2", false, base + "/etc/./keep2", true},
        {"etc/keep3", false, "/" + base + "/etc//keep3", true},
        {"etc/keep4", true, std::string("////vc//") + kUuid + "/./___/etc/keep4/", true},
        {"etc/keep5", false, base + "/etc/keep5", true},
        {"etc/dotdot", false, base + "/etc/x/../dotdot", false},
        {"etc/other", false, base + "/etc/other-file", false},
    };
    for (const Case &c : cases) {
        Cached(c.rel);
        if (c.shortcut) {
            Shortcut(c.rel, c.text);
        } else {
            Symlink(c.rel, c.text);
        }
    }
    std::string err;
    EXPECT_EQ(0, Clean(nullptr, nullptr, &err));
    for (const Case &c : cases) {
        EXPECT_EQ(c.kept, Exists(Area(c.rel))) << c.text << (c.shortcut ? " (shortcut)" : "");
        EXPECT_EQ(c.kept, Used().count(std::string("/") + c.rel) == 1) << c.text;
    }
}

}  // namespace
