// Helpers of the cachedb tests: temporary template directories, captured
// standard error and direct SQL on database files.
#ifndef KQ_CACHEDB_TEST_UTIL_H_
#define KQ_CACHEDB_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace cachedb_test {

// Container UUID texts of the tests.
inline constexpr char kUuidA[] = "aaaaaaaa-0000-4000-8000-000000000001";
inline constexpr char kUuidB[] = "bbbbbbbb-0000-4000-8000-000000000002";

// A directory made with mkdtemp under /tmp, removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Redirects file descriptor 2 to a temporary file until text() is called.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    // Ends the capture (first call) and returns what was written.
    std::string text();

  private:
    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};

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

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);
bool fileExists(const std::string &path);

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
