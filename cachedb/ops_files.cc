// Operations on cached files: lookups, new files and further uses.
#include <cstdlib>
#include <cstring>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "support/message.h"

using cachedb::bindFixed;
using cachedb::bindInt;
using cachedb::bindInt64;
using cachedb::bindText;
using cachedb::ResetOnExit;
using cachedb::stmt;

namespace {

// Copies at most `len` characters of a column text (nullptr reads as empty)
// into `dst`, which holds len + 1 bytes, and terminates it.
void copyColumn(char *dst, const unsigned char *text, size_t len) {
    const char *src = text != nullptr ? reinterpret_cast<const char *>(text) : "";
    size_t n = strnlen(src, len);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

// Collects every row of kFindByPathSize as (id, md5) into an array grown by doubling. On success
// it returns 0, sets *matches and *count, and the caller releases the array with free. With no
// rows it returns 1 and leaves both outputs untouched. Failures return -1 or -2 for a binding, -3
// for memory and -4 for a step error. ResetOnExit resets the statement on every one of these
// returns.
int cachedbFindFilesByPathSize(const char *path, int64_t size, FileMatch **matches, int *count) {
    sqlite3_stmt *s = stmt(cachedb::kFindByPathSize);
    ResetOnExit reset(s);
    if (bindText(s, 1, path) != SQLITE_OK) {
        tool_message(0, "TODO\n");
        return -1;
    }
    if (bindInt64(s, 2, size) != SQLITE_OK) {
        tool_message(0, "TODO\n");
        return -2;
    }
    FileMatch *found = nullptr;
    int n = 0, capacity = 0, rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (n == capacity) {
            // Capacity goes 0, 2, 4, 8, so five rows realloc at n = 0, 2 and 4 and end with room
            // for eight.
            int grown_capacity = capacity == 0 ? 2 : capacity * 2;
            void *grown = realloc(found, sizeof(FileMatch) * grown_capacity);
            // realloc keeps the old block on failure, so `found` is freed here before returning.
            // It is not overwritten with the null result.
            if (grown == nullptr) {
                free(found);
                tool_message(0, "TODO!\n");
                return -3;
            }
            found = static_cast<FileMatch *>(grown);
            capacity = grown_capacity;
        }
        found[n].id = sqlite3_column_int(s, 0);
        // The md5 field holds kMd5HexSize bytes, so at most kMd5HexSize - 1 characters are copied
        // and then terminated.
        copyColumn(found[n].md5, sqlite3_column_text(s, 1), kMd5HexSize - 1);
        n++;
    }
    if (rc != SQLITE_DONE) {
        free(found);
        return -4;
    }
    // With no rows, `found` was never allocated, so returning here leaks nothing.
    if (n == 0) return 1;
    *matches = found;
    *count = n;
    return 0;
}

// Steps through every row and keeps the id of the last one. It returns 1 when there is none, and 0
// otherwise, storing the id only when `id` is non-null. A step error returns -4 and discards any
// rows already read.
int cachedbFindFile(const char *path, int64_t size, const char *md5, int *id) {
    sqlite3_stmt *s = stmt(cachedb::kFindFile);
    ResetOnExit reset(s);
    if (bindText(s, 1, path) != SQLITE_OK) {
        tool_message(0, "TODO\n");
        return -1;
    }
    if (bindInt64(s, 2, size) != SQLITE_OK) {
        tool_message(0, "TODO\n");
        return -2;
    }
    // The md5 is bound with a fixed length. With the database open, a null md5 fails here with -3,
    // after the path and size have bound.
    if (bindFixed(s, 3, md5, kMd5HexSize - 1) != SQLITE_OK) {
        tool_message(0, "TODO\n");
        return -3;
    }
    bool found = false;
    int last = 0, rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        last = sqlite3_column_int(s, 0);
        found = true;
    }
    if (rc != SQLITE_DONE) return -4;
    if (!found) return 1;
    if (id != nullptr) *id = last;
    return 0;
}

// Returns the first column of the last row, 0 when there is no row, and -4 on a step error. A
// count is never negative, so the negative results mark failures only.
int cachedbCountCaches(int id, int uid) {
    sqlite3_stmt *s = stmt(cachedb::kCountCaches);
    ResetOnExit reset(s);
    if (bindInt(s, 1, id) != SQLITE_OK) {
        tool_message(0, "TODO\n");
        return -1;
    }
    if (bindInt(s, 2, uid) != SQLITE_OK) {
        tool_message(0, "TODO\n");
        return -2;
    }
    int value = 0, rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) value = sqlite3_column_int(s, 0);
    return rc == SQLITE_DONE ? value : -4;
}

// Binds both inserts before stepping either, so a failing binding returns -1 with nothing written.
// The file row is stepped first: its new id is what the use insert takes. If either step fails,
// the result is 1.
int cachedbNewFile(const char *path, int64_t size, const char *md5, int uid, int sourceid) {
    sqlite3_stmt *file = stmt(cachedb::kInsertFile);
    sqlite3_stmt *use = stmt(cachedb::kInsertFileCache);
    ResetOnExit reset_file(file);
    ResetOnExit reset_use(use);
    // `||` stops at the first failing binding. Both statements are still reset on return.
    if (bindFixed(file, 1, md5, kMd5HexSize - 1) != SQLITE_OK ||
        bindInt64(file, 2, size) != SQLITE_OK || bindText(file, 3, path) != SQLITE_OK ||
        bindInt(use, 1, uid) != SQLITE_OK || bindInt(use, 2, sourceid) != SQLITE_OK) {
        tool_message(0, "TODO\n");
        return -1;
    }
    // When the file insert fails, the use insert is never stepped, so no use points at a missing
    // id.
    if (cachedb::stepChange(file) != SQLITE_DONE) return 1;
    // The use takes the id just given to the file, from sqlite_sequence.
    if (cachedb::stepChange(use) != SQLITE_DONE) return 1;
    return 0;
}

// Adds one more use (file id, uid, sourceid) to an existing file. Each failing binding returns -1
// with a message naming that parameter. The step gives 0 on success, 1 otherwise.
int cachedbNewCache(int id, int uid, int sourceid) {
    sqlite3_stmt *s = stmt(cachedb::kInsertCache);
    ResetOnExit reset(s);
    if (bindInt(s, 1, id) != SQLITE_OK) {
        tool_message(0, "cachedbNewCache: bind cacheid: %s\n", cachedb::errorText());
        return -1;
    }
    if (bindInt(s, 2, uid) != SQLITE_OK) {
        tool_message(0, "cachedbNewCache: bind vpsid: %s\n", cachedb::errorText());
        return -1;
    }
    if (bindInt(s, 3, sourceid) != SQLITE_OK) {
        tool_message(0, "cachedbNewCache: bind sourceid: %s\n", cachedb::errorText());
        return -1;
    }
    return cachedb::stepChange(s) == SQLITE_DONE ? 0 : 1;
}
