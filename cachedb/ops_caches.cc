// Operations on containers, sources and uses of cached files.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "support/message.h"

using cachedb::bindFixed;
using cachedb::bindInt;
using cachedb::bindText;
using cachedb::ResetOnExit;
using cachedb::stmt;

namespace {

// Executes a changing step of cachedbUpdateUUID or cachedbGetSourceId: a
// failure also prints its code and error text at level 1.
bool changeReported(sqlite3_stmt *s) {
    // Unlike a bare stepChange, this also prints the step's result code and error text at level 1.
    // Any result other than SQLITE_DONE counts as failure.
    std::string error;
    int rc = cachedb::stepChange(s, &error);
    if (rc == SQLITE_DONE) return true;
    tool_message(1, "sqlite3_step: (%d) %s\n", rc, error.c_str());
    return false;
}

// A NULL column reads as "" so that strdup and strnlen below never get a null pointer.
const char *columnOrEmpty(sqlite3_stmt *s, int col) {
    const unsigned char *text = sqlite3_column_text(s, col);
    return text != nullptr ? reinterpret_cast<const char *>(text) : "";
}

}  // namespace

// Both statements run on every call, in this order, each with vpsid at 1 and the UUID at 2. Then,
// only when `uid` is given, the row id of the UUID is read. Results: -1 for a binding, 1 for a
// failed step or a missing row, 0 otherwise.
int cachedbUpdateUUID(int vpsid, const char *uuid, int *uid) {
    for (cachedb::StatementId id : {cachedb::kUpdateUuid, cachedb::kInsertUuid}) {
        sqlite3_stmt *s = stmt(id);
        // The reset runs at the end of each pass and on every early return, so the next call finds
        // both statements ready.
        ResetOnExit reset(s);
        if (bindInt(s, 1, vpsid) != SQLITE_OK) {
            tool_message(0, "cachedbUpdateUUID: bind cacheid: %s\n", cachedb::errorText());
            return -1;
        }
        // At most kUuidTextSize - 1 bytes are bound, which leaves out the terminator slot of a
        // kUuidTextSize buffer.
        if (bindFixed(s, 2, uuid, kUuidTextSize - 1) != SQLITE_OK) {
            tool_message(0, "TODO\n");
            return -1;
        }
        if (!changeReported(s)) return 1;
    }
    if (uid == nullptr) return 0;
    sqlite3_stmt *s = stmt(cachedb::kSelectUuidId);
    ResetOnExit reset(s);
    if (bindFixed(s, 1, uuid, kUuidTextSize - 1) != SQLITE_OK) {
        tool_message(0, "TODO\n");
        return -1;
    }
    bool found = false;
    int last = 0, rc;
    // All rows are stepped and the id of the last one is kept; the ZE4-ZIZE test expects 5 here
    // for a new UUID.
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        last = sqlite3_column_int(s, 0);
        found = true;
    }
    // On a step error or with no row, *uid is left unchanged.
    if (rc != SQLITE_DONE || !found) return 1;
    *uid = last;
    return 0;
}

// The insert runs first, then the select reads the id, so a new source is added and its id
// returned in one call. A null `id` only skips the store.
int cachedbGetSourceId(const char *source, int *id) {
    sqlite3_stmt *insert = stmt(cachedb::kInsertSource);
    ResetOnExit reset_insert(insert);
    if (bindText(insert, 1, source) != SQLITE_OK) {
        tool_message(0, "Unable to bind source to INSERT OR IGNORE....\n");
        return -1;
    }
    if (!changeReported(insert)) return 1;
    sqlite3_stmt *s = stmt(cachedb::kSelectSourceId);
    ResetOnExit reset(s);
    if (bindText(s, 1, source) != SQLITE_OK) {
        tool_message(0, "Unable to bind source to SELECT id FROM sources...\n");
        return -1;
    }
    // Only the first row is read. Without one, the result is 1 and *id is unchanged.
    if (sqlite3_step(s) != SQLITE_ROW) return 1;
    if (id != nullptr) *id = sqlite3_column_int(s, 0);
    return 0;
}

// `count` must be the number of filled entries, since each one's source is freed before the array.
// A null array is allowed.
void cachedbFreeUsers(CacheUser *users, int count) {
    if (users == nullptr) return;
    for (int i = 0; i < count; i++) free(users[i].source);
    free(users);
}

// The array grows by doubling, to 2, 4, 8 and so on. When realloc fails, capacity stays at n, so
// source stays null and the function frees everything and returns -2.
int cachedbGetFileUsers(int id, CacheUser **users, int *count) {
    sqlite3_stmt *s = stmt(cachedb::kGetFileUsers);
    ResetOnExit reset(s);
    if (bindInt(s, 1, id) != SQLITE_OK) {
        tool_message(0, "TODO\n");
        return -1;
    }
    CacheUser *found = nullptr;
    int n = 0, capacity = 0, rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        char *source = nullptr;
        if (n == capacity) {
            int grown_capacity = capacity == 0 ? 2 : capacity * 2;
            void *grown = realloc(found, sizeof(CacheUser) * grown_capacity);
            if (grown != nullptr) {
                found = static_cast<CacheUser *>(grown);
                capacity = grown_capacity;
            }
        }
        // Copies the source only when the array has room for the row.
        if (n < capacity) source = strdup(columnOrEmpty(s, 1));
        if (source == nullptr) {
            cachedbFreeUsers(found, n);
            tool_message(0, "TODO: memory!\n");
            return -2;
        }
        const char *uuid = columnOrEmpty(s, 0);
        // Up to kUuidTextSize - 1 bytes plus a terminator are written, so the uuid field needs
        // kUuidTextSize bytes.
        size_t len = strnlen(uuid, kUuidTextSize - 1);
        memcpy(found[n].uuid, uuid, len);
        found[n].uuid[len] = '\0';
        found[n].source = source;
        n++;
    }
    // A step error frees the rows gathered so far and leaves *users and *count unchanged.
    if (rc != SQLITE_DONE) {
        cachedbFreeUsers(found, n);
        return -3;
    }
    // With no rows nothing is allocated, and the outputs stay unchanged.
    if (n == 0) return 1;
    *users = found;
    *count = n;
    return 0;
}

// The same pattern as cachedbGetFileUsers, starting at capacity 4 (4, 8, 16). A failed realloc
// frees the old array, which realloc leaves intact.
int cachedbGetVpsIds(int id, int **vpsids, int *count) {
    sqlite3_stmt *s = stmt(cachedb::kGetVpsIds);
    ResetOnExit reset(s);
    if (bindInt(s, 1, id) != SQLITE_OK) {
        tool_message(0, "TODO\n");
        return -1;
    }
    int *found = nullptr;
    int n = 0, capacity = 0, rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (n == capacity) {
            int grown_capacity = capacity == 0 ? 4 : capacity * 2;
            void *grown = realloc(found, sizeof(int) * grown_capacity);
            if (grown == nullptr) {
                free(found);
                tool_message(0, "TODO: memory!\n");
                return -2;
            }
            found = static_cast<int *>(grown);
            capacity = grown_capacity;
        }
        found[n++] = sqlite3_column_int(s, 0);
    }
    if (rc != SQLITE_DONE) {
        free(found);
        return -3;
    }
    if (n == 0) return 1;
    *vpsids = found;
    *count = n;
    return 0;
}

// The UUID is bound at 1 and the path at 2. A failure of the step gives 1.
int cachedbDeleteCacheByPath(const char *uuid, const char *path) {
    sqlite3_stmt *s = stmt(cachedb::kDeleteCacheByPath);
    ResetOnExit reset(s);
    if (bindFixed(s, 1, uuid, kUuidTextSize - 1) != SQLITE_OK) {
        tool_message(0, "cachedbDeleteCacheByPath: bind vpsid: %s\n", cachedb::errorText());
        return -1;
    }
    if (bindText(s, 2, path) != SQLITE_OK) {
        tool_message(0, "TODO\n");
        return -1;
    }
    return cachedb::stepChange(s) == SQLITE_DONE ? 0 : 1;
}

// The uses of the UUID go first, then its row, then the files that are no longer used. A failed
// step stops the sequence with 1, after any earlier deletion has run.
int cachedbDeleteVPS(const char *uuid) {
    sqlite3_stmt *uses = stmt(cachedb::kDeleteUuidCaches);
    ResetOnExit reset_uses(uses);
    if (bindFixed(uses, 1, uuid, kUuidTextSize - 1) != SQLITE_OK) {
        tool_message(0, "cachedbDeleteVPS: bind uuid: %s\n", cachedb::errorText());
        return -1;
    }
    if (cachedb::stepChange(uses) != SQLITE_DONE) return 1;
    sqlite3_stmt *row = stmt(cachedb::kDeleteUuid);
    ResetOnExit reset_row(row);
    if (bindFixed(row, 1, uuid, kUuidTextSize - 1) != SQLITE_OK) {
        tool_message(0, "cachedbDeleteVPS: bind vpsid: %s\n", cachedb::errorText());
        return -1;
    }
    if (cachedb::stepChange(row) != SQLITE_DONE) return 1;
    return cachedbDeleteUnusedFiles();
}

// The statement takes no bindings; stepChange resets it after its one step.
int cachedbDeleteUnusedFiles(void) {
    return cachedb::stepChange(stmt(cachedb::kDeleteUnusedFiles)) == SQLITE_DONE ? 0 : 1;
}
