// Units of changes inside the run transaction: the records of one file are
// kept or dropped together, also when the database refuses a part of them.
#include <gtest/gtest.h>

#include <string>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "cachedb/test_util.h"

namespace cachedb_test {
namespace {

const char kMd5[] = "33333333333333333333333333333333";

// The files and uses that the connection sees.
std::string recorded() {
    return query(cachedbHandle(), "SELECT id, path FROM files ORDER BY id;") +
           query(cachedbHandle(), "SELECT id, uid FROM caches ORDER BY id;");
}

TEST(Units, RecordsOfAFileAreKeptOrDroppedTogether) {
    struct Case {
        const char *name;
        const char *path;
        bool keep;
        int new_file;  // result of cachedbNewFile
        const char *after;
    };
    // "/refused" passes its files row; the trigger refuses its use row.
    const Case cases[] = {
        {"kept", "/kept", true, 0, "1|/kept\n1|1\n"},
        {"undone", "/undone", false, 0, "1|/kept\n1|1\n"},
        {"use refused, undone", "/refused", false, 1, "1|/kept\n1|1\n"},
        // The ids given in undone units are given again, and the use takes
        // the id of its own file.
        {"kept after undone units", "/later", true, 0, "1|/kept\n2|/later\n1|1\n2|1\n"},
    };
    TempDir tmp;
    ASSERT_EQ(cachedbOpenIn(tmp.path().c_str()), 0);
    int uid = 0;
    ASSERT_EQ(cachedbUpdateUUID(101, kUuidA, &uid), 0);
    ASSERT_EQ(exec(cachedbHandle(),
                   "CREATE TEMP TRIGGER deny BEFORE INSERT ON caches WHEN (SELECT path FROM files "
                   "WHERE id = "
                   "NEW.id) = '/refused' BEGIN SELECT RAISE(FAIL, 'refused'); END;"),
              "");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kqtest::CaptureFd err(2);
        ASSERT_EQ(cachedbUnitBegin(), 0);
        EXPECT_EQ(cachedbNewFile(c.path, 4000, kMd5, uid, 1), c.new_file);
        EXPECT_EQ(c.keep ? cachedbUnitKeep() : cachedbUnitUndo(), 0);
        EXPECT_EQ(recorded(), c.after);
        EXPECT_EQ(err.Finish(), c.new_file == 0 ? "" : "sqlite3_step: refused\n\n");
    }
    ASSERT_EQ(cachedbClose(), 0);
    RawDb raw(tmp.path() + "/vc/cache.db");
    EXPECT_EQ(query(raw.get(), "SELECT id, path FROM files ORDER BY id;"), "1|/kept\n2|/later\n");
    EXPECT_EQ(query(raw.get(), "SELECT count(*) FROM caches;"), "2\n");
}

TEST(Units, NothingOpenRefusesUnits) {
    EXPECT_EQ(cachedbUnitBegin(), 1);
    EXPECT_EQ(cachedbUnitKeep(), 1);
    EXPECT_EQ(cachedbUnitUndo(), 1);
}

}  // namespace
}  // namespace cachedb_test
