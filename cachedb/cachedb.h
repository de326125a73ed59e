// The cache database "cache.db" of kqcache, in template_dir + "/vc".
//
// One process-wide connection.  cachedbOpen creates or converts the file,
// compares the table versions, begins the transaction that spans the run and
// prepares the statements of the operations; every operation below runs in
// that transaction and nothing it changes is durable before cachedbClose.
// A run that ends without cachedbClose leaves the file as it was.
//
// Results are integers: 0 success, the other codes as given with each
// function.  Messages go through tool_message (support/message.h), at level
// 0 unless stated.  Each statement is prepared once, reset after every use
// and finalized by cachedbClose.  SQLite's file locking guards against
// other processes: the run transaction takes the file's write lock when it
// begins, waiting a bounded time for another holder, so that no change of
// the run is refused for a lock of another process.
//
// Identifiers: file id = files.id, uid = uuids.id (a container known by its
// UUID), container ID = uuids.vpsid, source id = sources.id (1 is "___").
// A UUID is 36 characters, an md5 32; longer texts are cut to that length
// when bound, shorter ones are bound as they are.
//
// Arrays returned through a result pointer are allocated with malloc and
// owned by the caller, who frees them with free() (a CacheUser array with
// cachedbFreeUsers).  Results are stored only on success (0).
#ifndef KQ_CACHEDB_CACHEDB_H_
#define KQ_CACHEDB_CACHEDB_H_

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "support/config.h"
#include "support/md5.h"

struct FileMatch {
    char md5[kMd5HexSize];  // the first 32 characters of the stored md5, terminated
    int id;        // file id
};

struct CacheUser {
    char uuid[kUuidTextSize];  // the first 36 characters of the stored UUID, terminated
    char *source;   // name of the source; malloc'ed, owned by the caller
};

// One entry per table of the layout this program expects, in order files,
// caches, uuids, sources; ended by an entry whose name is nullptr.
struct CachedbTable {
    const char *name;
    int version;  // current version
    int stored;   // version read from tversions; 0 until read (or no row)
    int (*convert)(int stored, int current);  // 0 on success; may be nullptr
};
extern CachedbTable cachedbTables[];

// Opens template_dir + "/vc/cache.db" (directory made with mode 0755 when
// missing; a missing or empty file becomes a new database).  Results:
//   0 ready: run transaction open, all statements prepared;
//  -1 "/vc" cannot be created ("%s: %s");
//  -2 the file cannot be examined ("%s: %s");
//  -3 the database cannot be opened ("Can't open database: %s");
//  -4 creation, conversion, transaction start or preparation failed (a
//     file that is not a database, or one that another process held
//     throughout the wait, ends here; it is left untouched);
//  -5 version rows cannot be written, or "SELECT * FROM tversions;" cannot
//     be prepared after a conversion.
// On any failure the connection is closed.  A conversion that fails is
// rolled back: the file stays as it was.
// REQUIRES: the database is not open.
int cachedbOpen(void);

// Finalizes every statement, commits the run transaction and closes the
// connection.  0, or -4 when the commit failed ("Error while transcation
// commit/end %s"; the run's changes are then lost) or nothing was open.
int cachedbClose(void);

// Prepares `sql` into *stmt (which the caller finalizes before cachedbClose).
// 0, or the SQLite error code after "Can't prepare '%s': %s"; the connection
// is then closed and every statement of this layer finalized.
int cachedbPrepare(const char *sql, sqlite3_stmt **stmt);

// "BEGIN IMMEDIATE;" and "COMMIT;".  0, or -4 after "Error while transcation
// begin\n%s" or "Error while transcation commit/end %s".  The transaction
// holds the file's write lock from its start, so that no change of the run
// is refused for a lock of another process; when another process holds the
// file, the begin waits for it (cachedbSetLockWait) and then fails with
// "Cache database %s is in use by another process. Please try later!"
// instead.
int cachedbBegin(void);
int cachedbCommit(void);

// How long a statement, the begin or the commit waits while another process
// holds a lock on the file, in seconds (default kCachedbLockWaitSeconds; 0
// does not wait).  When a wait begins, "Cache database %s is in use by
// another process, waiting up to %d seconds..." is printed at level 1.
inline constexpr int kCachedbLockWaitSeconds = 30;
void cachedbSetLockWait(int seconds);

// A unit of changes inside the run transaction, for the records of one file
// that must be kept or dropped together with the change of the file itself:
// cachedbUnitBegin opens it, cachedbUnitKeep keeps what was changed since,
// cachedbUnitUndo drops it.  Each returns 0, or 1 when the database refused
// (the unit then stays as it was: undo it).
// REQUIRES: the database is open; no unit is open when one is begun.
int cachedbUnitBegin(void);
int cachedbUnitKeep(void);
int cachedbUnitUndo(void);

// Writes one tversions row (name, current version) per table in its own
// transaction.  0; -4 transaction start, preparation or binding failed; -5 a
// row cannot be inserted.
int insertTVersion(void);

// Sets the stored version of table `name`, adding its row when it has none.
// 0; -7 preparation failed; -4 binding failed; -5 the row cannot be written.
int updateTVersion(const char *name, int version);

// Known conversion: stored 0 to current == target, which records `target`
// (updateTVersion).  Any other pair prints "Don't know how convert %s table
// from %d to %d versions!\n" and returns -6.
int convertTable(const char *name, int stored, int current, int target);

// Records that the container `uuid` now has the ID `vpsid` (adding the UUID
// when new).  When `uid` is not nullptr, stores its uid there.  0 done; 1 a
// statement failed or no row found for the UUID (*uid untouched); -1 binding
// failed.
int cachedbUpdateUUID(int vpsid, const char *uuid, int *uid);

// The id of source `source`, added to sources when new ("___" is 1).  Stored
// in *id when `id` is not nullptr.  0 found; 1 a statement failed or not
// found; -1 binding failed.
int cachedbGetSourceId(const char *source, int *id);

// Every file known at (path, size), in the order SQLite yields them.  0 with
// *matches (count *count >= 1); 1 no match; -1, -2 binding of path, size
// failed; -3 no memory ("TODO!\n"); -4 the lookup failed (e.g. SQLITE_BUSY).
int cachedbFindFilesByPathSize(const char *path, int64_t size, FileMatch **matches, int *count);

// The file at (path, size, md5); its id into *id when `id` is not nullptr.
// 0 found; 1 not found; -1, -2, -3 binding of path, size, md5 failed; -4 the
// lookup failed.
int cachedbFindFile(const char *path, int64_t size, const char *md5, int *id);

// Number (0 or more) of caches rows of file `id` for container `uid`; -1, -2
// binding failed; -4 the count failed.
int cachedbCountCaches(int id, int uid);

// Records a new file and its first use (uid, sourceid); the use takes the id
// just given to the file.  0 recorded; 1 a statement failed (a files row
// may then remain without use; cachedbDeleteUnusedFiles drops it); -1
// binding failed.
int cachedbNewFile(const char *path, int64_t size, const char *md5, int uid, int sourceid);

// Records one more use of the known file `id`.  0; 1 the statement failed;
// -1 binding failed.
int cachedbNewCache(int id, int uid, int sourceid);

// The users (UUID and source) of file `id`.  0 with *users and *count >= 1;
// 1 no user; -1 binding failed; -2 no memory ("TODO: memory!\n"); -3 the
// lookup failed.
int cachedbGetFileUsers(int id, CacheUser **users, int *count);

// Frees an array returned by cachedbGetFileUsers, sources included.
void cachedbFreeUsers(CacheUser *users, int count);

// The container IDs of the users of file `id`; results as
// cachedbGetFileUsers, with a malloc'ed int array.
int cachedbGetVpsIds(int id, int **vpsids, int *count);

// Drops the use of the files at `path` by container `uuid`; the files rows
// stay.  0; 1 the statement failed; -1 binding failed.
int cachedbDeleteCacheByPath(const char *uuid, const char *path);

// Drops the uses by container `uuid` of the files at each of the `count`
// texts of `paths`, as cachedbDeleteCacheByPath does for each, in one pass
// over the files table whatever their number: the paths go into a
// temporary table of the connection (never into the file) and one
// statement joins it.  0; 1 a statement failed (no use is dropped then);
// -1 binding failed.
int cachedbDeleteCachesByPaths(const char *uuid, const char *const *paths, size_t count);

// Drops every use by container `uuid`, its uuids row, and then every file
// that no container uses.  0; 1 a statement failed (earlier deletions stay
// in the transaction); -1 binding failed.
int cachedbDeleteVPS(const char *uuid);

// Drops every files row that no caches row refers to.  0; 1 failed.
int cachedbDeleteUnusedFiles(void);

#endif  // KQ_CACHEDB_CACHEDB_H_
