#include "cachedb/test_util.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "support/message.h"

namespace cachedb_test {

namespace {
int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }
}  // namespace

TempDir::TempDir() {
    char tmpl[] = "/tmp/cachedb_test.XXXXXX";
    char *made = mkdtemp(tmpl);
    if (made == nullptr) abort();
    path_ = made;
}

TempDir::~TempDir() { nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

StderrCapture::StderrCapture() {
    char tmpl[] = "/tmp/cachedb_stderr.XXXXXX";
    file_ = mkstemp(tmpl);
    if (file_ < 0) abort();
    unlink(tmpl);
    fflush(stderr);
    saved_ = dup(2);
    dup2(file_, 2);
}

StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
    if (saved_ < 0) return text_;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    close(file_);
    file_ = -1;
    return text_;
}

RawDb::RawDb(const std::string &path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        ADD_FAILURE() << "sqlite3_open " << path << ": " << sqlite3_errmsg(db_);
    }
}

RawDb::~RawDb() { sqlite3_close(db_); }

std::string exec(sqlite3 *db, const std::string &sql) {
    char *error = nullptr;
    std::string text;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        text = error != nullptr ? error : "error";
    }
    sqlite3_free(error);
    return text;
}

std::string query(sqlite3 *db, const std::string &sql) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        return std::string("ERROR: ") + sqlite3_errmsg(db);
    }
    std::string out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(s); i++) {
            if (i > 0) out += "|";
            const unsigned char *t = sqlite3_column_text(s, i);
            out += t != nullptr ? reinterpret_cast<const char *>(t) : "~";
        }
        out += "\n";
    }
    if (rc != SQLITE_DONE) out = std::string("ERROR: ") + sqlite3_errmsg(db);
    sqlite3_finalize(s);
    return out;
}

std::string schemaOf(sqlite3 *db) {
    return query(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name;");
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void closeIfOpen() {
    if (cachedbHandle() != nullptr) cachedbClose();
}

Verbosity::Verbosity(int verbose_level) : quiet_(quiet), verbose_(verbose) {
    quiet = 0;
    verbose = verbose_level;
}

Verbosity::~Verbosity() {
    quiet = quiet_;
    verbose = verbose_;
}

}  // namespace cachedb_test
