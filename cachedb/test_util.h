// Helpers of the cachedb tests: direct SQL on database files, the message
// levels; the shared helpers come from testing/test_util.h.
#ifndef KQ_CACHEDB_TEST_UTIL_H_
#define KQ_CACHEDB_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "testing/test_util.h"

namespace cachedb_test {

// Container UUID texts of the tests.
inline constexpr char kUuidA[] = "aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr char kUuidB[] = "bbbbbbbb-0000-4000-8000-000000000002";

// The temporary directory of every test.
using kqtest::TempDir;

// A connection of the test's own to a database file.
class RawDb {
  public:
    explicit RawDb(const std::string &path);
    ~RawDb();
    RawDb(const RawDb &) = delete;
    RawDb &operator=(const RawDb &) = delete;
    sqlite3 *get() const { return db_; }

  private:
    sqlite3 *db_ = nullptr;
};

// Runs a script; returns "" or the error text.
std::string exec(sqlite3 *db, const std::string &sql);
// The rows of a query, one line each, columns joined by "|", NULL as "~".
// An error returns "ERROR: " and its text.
std::string query(sqlite3 *db, const std::string &sql);
// The schema of a file: type, name, table and SQL of every entry, by name.
std::string schemaOf(sqlite3 *db);

// Closes the cache database if a test left it open.
void closeIfOpen();

// The message levels in force for one test, restored afterwards.
class Verbosity {
  public:
    explicit Verbosity(int verbose_level);
    ~Verbosity();

  private:
    int quiet_, verbose_;
};

}  // namespace cachedb_test

#endif  // KQ_CACHEDB_TEST_UTIL_H_
