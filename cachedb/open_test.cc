// Opening of cache.db: new files, version rows, and the files and
// situations in which the opening must fail without harm.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "cachedb/test_util.h"
#include "support/config.h"

namespace cachedb_test {
namespace {

// Rows are type|name|tbl_name|sql in name order. The automatic indexes, which have no SQL text,
// show ~.
const char kNewSchema[] =
    "table|caches|caches|CREATE TABLE caches(id integer, uid integer, sourceid integer)\n"
    "table|files|files|CREATE TABLE files(id integer primary key autoincrement, md5 char(32), "
    "size integer, path varchar(255))\n"
    "index|icache|caches|CREATE INDEX icache ON caches( id, uid )\n"
    "index|isources|sources|CREATE INDEX isources ON sources( source )\n"
    "index|iuuid|uuids|CREATE INDEX iuuid ON uuids( vpsid )\n"
    "index|md5sums|files|CREATE INDEX md5sums ON files ( size, path )\n"
    "table|sources|sources|CREATE TABLE sources(id integer primary key autoincrement, source "
    "varchar UNIQUE)\n"
    "index|sqlite_autoindex_sources_1|sources|~\n"
    "index|sqlite_autoindex_uuids_1|uuids|~\n"
    "table|sqlite_sequence|sqlite_sequence|CREATE TABLE sqlite_sequence(name,seq)\n"
    "table|tversions|tversions|CREATE TABLE tversions(name varchar(32), version integer)\n"
    "table|uuids|uuids|CREATE TABLE uuids(id integer primary key autoincrement, vpsid integer, "
    "uuid char(36) UNIQUE)\n";

// Version rows of a new database in insertion order: caches at 2, the others at 1.
const char kCurrentVersions[] = "files|1\ncaches|2\nuuids|1\nsources|1\n";

class OpenTest : public ::testing::Test {
  protected:
    void TearDown() override { closeIfOpen(); }

    std::string vc() const { return tmp_.path() + "/vc"; }
    std::string dbPath() const { return vc() + "/cache.db"; }

    // A new database, created and closed.
    void createDatabase() {
        ASSERT_EQ(cachedbOpenIn(tmp_.path().c_str()), 0);
        ASSERT_EQ(cachedbClose(), 0);
    }

    TempDir tmp_;
};

TEST_F(OpenTest, NewDatabaseFromMissingOrEmptyFile) {
    // Both a missing cache.db and a zero-byte cache.db become a new database. Even at verbosity 2
    // this prints nothing, and vc is created when absent.
    for (bool empty_file : {false, true}) {
        SCOPED_TRACE(empty_file ? "empty file" : "no file");
        TempDir tmp;
        std::string db = tmp.path() + "/vc/cache.db";
        if (empty_file) {
            ASSERT_EQ(mkdir((tmp.path() + "/vc").c_str(), 0755), 0);
            kqtest::WriteFile(db, "");
        }
        Verbosity v(2);
        kqtest::CaptureFd err(2);
        ASSERT_EQ(cachedbOpenIn(tmp.path().c_str()), 0);
        ASSERT_EQ(cachedbClose(), 0);
        EXPECT_EQ(err.Finish(), "");
        struct stat st;
        ASSERT_EQ(stat((tmp.path() + "/vc").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        RawDb raw(db);
        EXPECT_EQ(schemaOf(raw.get()), kNewSchema);
        EXPECT_EQ(query(raw.get(), "SELECT * FROM tversions;"), kCurrentVersions);
        // Besides the version rows, a new file holds only the default source "___" with id 1.
        EXPECT_EQ(query(raw.get(), "SELECT * FROM sources;"), "1|___\n");
        EXPECT_EQ(query(raw.get(), "SELECT count(*) FROM files, caches, uuids;"), "0\n");
    }
}

// The RawDb connection stays open during the opening. Its row must survive, which shows that
// matching versions leave the file as it is.
TEST_F(OpenTest, MatchingVersionsOpenQuietlyAndKeepTheFile) {
    createDatabase();
    RawDb raw(dbPath());
    ASSERT_EQ(exec(raw.get(), "INSERT INTO files(md5, size, path) VALUES('m', 3000, '/a');"), "");
    Verbosity v(2);
    kqtest::CaptureFd err(2);
    ASSERT_EQ(cachedbOpenIn(tmp_.path().c_str()), 0);
    ASSERT_EQ(cachedbClose(), 0);
    EXPECT_EQ(err.Finish(), "");
    EXPECT_EQ(query(raw.get(), "SELECT * FROM tversions;"), kCurrentVersions);
    EXPECT_EQ(query(raw.get(), "SELECT id, path FROM files;"), "1|/a\n");
}

// Version rows that differ from the program's list; the opening goes on in
// every case.
TEST_F(OpenTest, VersionRowsThatDiffer) {
    // drop_converter clears cachedbTables[1].convert for the case. messages is the exact stderr
    // text, and versions_after is tversions after the close.
    struct Case {
        const char *name;
        const char *change;
        bool drop_converter;  // of caches
        const char *messages;
        const char *versions_after;
    };
    // Traced cases: 'FILES' matches files, and 'other' stays untouched. A missing uuids row is
    // converted and appended last. A conversion from 5 or without a converter leaves the row as it
    // was. The trigger makes the version update fail with the text 'read-only'.
    const Case cases[] = {
        {"names compared without case, unknown tables ignored",
         "UPDATE tversions SET name = 'FILES' WHERE name = 'files';"
         "INSERT INTO tversions VALUES('other', 7);",
         false, "", "FILES|1\ncaches|2\nuuids|1\nsources|1\nother|7\n"},
        {"version 0 converted", "UPDATE tversions SET version = 0 WHERE name = 'caches';", false,
         "Converting 'caches' table from 0 version to 2 version...\nSuccess!\n\n",
         kCurrentVersions},
        {"missing row read as 0 and recorded", "DELETE FROM tversions WHERE name = 'uuids';", false,
         "Converting 'uuids' table from 0 version to 1 version...\nSuccess!\n\n",
         "files|1\ncaches|2\nsources|1\nuuids|1\n"},
        {"unknown conversion", "UPDATE tversions SET version = 5 WHERE name = 'caches';", false,
         "Converting 'caches' table from 5 version to 2 version...\n"
         "Don't know how convert caches table from 5 to 2 versions!\n\nFAILED!\n",
         "files|1\ncaches|5\nuuids|1\nsources|1\n"},
        {"no converter", "UPDATE tversions SET version = 0 WHERE name = 'caches';", true,
         "Need to convert 'caches' table from 0 version to 2 version!\n\n",
         "files|1\ncaches|0\nuuids|1\nsources|1\n"},
        // A step that fails with a specific code counts as an error.
        {"version row cannot be written",
         "UPDATE tversions SET version = 0 WHERE name = 'caches';"
         "CREATE TRIGGER deny BEFORE UPDATE ON tversions BEGIN SELECT RAISE(FAIL, 'read-only'); "
         "END;",
         false,
         "Converting 'caches' table from 0 version to 2 version...\n"
         "sqlite3_step: read-only\n\nFAILED!\n",
         "files|1\ncaches|0\nuuids|1\nsources|1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        ASSERT_EQ(cachedbOpenIn(tmp.path().c_str()), 0);
        ASSERT_EQ(cachedbClose(), 0);
        RawDb raw(tmp.path() + "/vc/cache.db");
        ASSERT_EQ(exec(raw.get(), c.change), "");
        // The results are kept in variables, and the converter is restored before any EXPECT, so
        // later cases and tests always see the original entry.
        auto saved = cachedbTables[1].convert;
        if (c.drop_converter) cachedbTables[1].convert = nullptr;
        Verbosity v(2);
        kqtest::CaptureFd err(2);
        int rc = cachedbOpenIn(tmp.path().c_str());
        int source = 0;
        // A lookup of the default source after each opening shows the operations' statements work
        // even when a conversion failed.
        int found = cachedbGetSourceId("___", &source);
        int closed = cachedbClose();
        std::string messages = err.Finish();
        cachedbTables[1].convert = saved;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(found, 0);
        EXPECT_EQ(source, 1);
        EXPECT_EQ(closed, 0);
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(query(raw.get(), "SELECT * FROM tversions;"), c.versions_after);
    }
}

// The first reopening writes the missing files row, so the second has nothing to convert and
// prints nothing.
TEST_F(OpenTest, ConvertedVersionIsNotConvertedAgain) {
    createDatabase();
    RawDb raw(dbPath());
    ASSERT_EQ(exec(raw.get(), "DELETE FROM tversions WHERE name = 'files';"), "");
    ASSERT_EQ(cachedbOpenIn(tmp_.path().c_str()), 0);
    ASSERT_EQ(cachedbClose(), 0);
    Verbosity v(2);
    kqtest::CaptureFd err(2);
    ASSERT_EQ(cachedbOpenIn(tmp_.path().c_str()), 0);
    ASSERT_EQ(cachedbClose(), 0);
    EXPECT_EQ(err.Finish(), "");
}

// Places where the database cannot be: each fails with its result and
// message, leaves nothing open and changes nothing.
TEST_F(OpenTest, FailuresOfTheOpening) {
    struct Case {
        const char *name;
        const char *setup;  // "file", "vcfile", "dbdir", "corrupt", "long", "missing"
        int result;
        const char *message;  // expected part of the messages, after the directory
    };
    // The results rise with the depth of the failure: -1 for the template directory, -2 for vc, -3
    // for sqlite3_open and -4 for preparation.
    const Case cases[] = {
        {"template directory missing", "missing", -1, "/vc: No such file or directory\n"},
        {"template directory is a file", "file", -1, "/vc: Not a directory\n"},
        {"template path too long", "long", -1, ": File name too long\n"},
        {"vc is a file", "vcfile", -2, "/vc/cache.db: Not a directory\n"},
        {"cache.db is a directory", "dbdir", -3,
         "Can't open database: unable to open database file\n"},
        {"cache.db is not a database", "corrupt", -4,
         "Can't prepare 'SELECT * FROM tversions;': file is not a database\n"},
    };
    // 8192 bytes without an SQLite header, so the first prepared statement reports "file is not a
    // database".
    const std::string garbage(8192, 'x');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        std::string tdir = tmp.path();
        std::string setup = c.setup;
        if (setup == "missing") tdir += "/none";
        if (setup == "file") {
            tdir += "/file";
            kqtest::WriteFile(tdir, "x");
        }
        // A 5000-character path component is longer than a file name may be, so creating vc fails
        // with ENAMETOOLONG.
        if (setup == "long") tdir += "/" + std::string(5000, 'd');
        // With vc a regular file, the path through it fails with "Not a directory".
        if (setup == "vcfile") kqtest::WriteFile(tdir + "/vc", "x");
        if (setup == "dbdir" || setup == "corrupt") {
            ASSERT_EQ(mkdir((tdir + "/vc").c_str(), 0755), 0);
        }
        if (setup == "dbdir") {
            ASSERT_EQ(mkdir((tdir + "/vc/cache.db").c_str(), 0755), 0);
        }
        if (setup == "corrupt") kqtest::WriteFile(tdir + "/vc/cache.db", garbage);

        kqtest::CaptureFd err(2);
        EXPECT_EQ(cachedbOpenIn(tdir.c_str()), c.result);
        std::string messages = err.Finish();
        EXPECT_EQ(cachedbHandle(), nullptr);
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
        // No failure of the opening may lead to a conversion.
        EXPECT_EQ(messages.find("Converting"), std::string::npos) << messages;
        if (setup == "corrupt") {
            // The file must stay byte for byte as written, and no journal must be left next to it.
            EXPECT_EQ(kqtest::ReadFile(tdir + "/vc/cache.db"), garbage);
            EXPECT_FALSE(kqtest::Exists(tdir + "/vc/cache.db-journal"));
        }
    }
}

TEST_F(OpenTest, OpenUsesTheTemplateDirectory) {
    // template_dir is a global char array: it is saved and restored whole so later tests see the
    // original. The restore happens before the ASSERT.
    char saved[sizeof template_dir];
    memcpy(saved, template_dir, sizeof saved);
    snprintf(template_dir, sizeof template_dir, "%s", tmp_.path().c_str());
    int rc = cachedbOpen();
    memcpy(template_dir, saved, sizeof saved);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(cachedbClose(), 0);
    RawDb raw(dbPath());
    EXPECT_EQ(query(raw.get(), "SELECT * FROM tversions;"), kCurrentVersions);
}

// Without an open connection, close, begin and commit all return -4. The texts are matched exactly
// as these functions print them.
TEST_F(OpenTest, ClosingWhatIsNotOpenFails) {
    EXPECT_EQ(cachedbClose(), -4);
    kqtest::CaptureFd err(2);
    EXPECT_EQ(cachedbBegin(), -4);
    EXPECT_EQ(cachedbCommit(), -4);
    EXPECT_EQ(err.Finish(),
              "Error while transcation begin\ndatabase not open\n"
              "Error while transcation commit/end database not open\n");
}

}  // namespace
}  // namespace cachedb_test
