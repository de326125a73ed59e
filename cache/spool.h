// The task spool of kqcache: requests of runs that found the cache held by
// another run (--skiplock), left as files for the run that holds it.
//
// Tasks, one file per container in the spool directory, named by its UUID:
//   UUID.delete     empty, mode 0400        delete from the cache (action 1)
//   UUID.cachearea  "%d\n" container ID     process its cache directory (4)
// A delete task replaces a pending cache-area task of the same UUID; a
// cache-area task is refused while a delete task is pending.  Writers and
// the reader take the spool lock (support/lock.h).
//
// The functions without a directory argument work on kLockDir and kSpoolDir.
#ifndef KQ_CACHE_SPOOL_H_
#define KQ_CACHE_SPOOL_H_

#include "cache/kqcache.h"

enum : int {
    kTaskNone = 0,
    kTaskDelete = 1,
    kTaskCacheArea = 2,
};

// Classifies a spool file name: a name containing ".delete" (looked for
// first) or ".cachearea" whose part before the first occurrence is 36
// characters with "-" as its 9th and 14th.  The UUID part is copied into
// uuid (37 bytes) for a task.
int spool_task_kind(const char *name, char *uuid);

// Writes the request of `entry` (delete or cache area) as a task.  Returns
// 0; the lock's code when the spool cannot be locked; -1 for an action that
// cannot be spooled; the code of the task writer.
int spool_task(const Container *entry);
int spool_task_in(const char *lock_dir, const char *spool_dir, const Container *entry);

// One task file each.  0; -1 (delete: file not created; cache area: a
// delete task is pending); -2 the cache-area file cannot be written.
// REQUIRES: the spool lock is held.
int spool_delete_task(const char *uuid);
int spool_delete_task_in(const char *spool_dir, const char *uuid);
int spool_cachearea_task(int ctid, const char *uuid);
int spool_cachearea_task_in(const char *spool_dir, int ctid, const char *uuid);

// One spool pass of the run that holds the global lock: every valid task
// becomes an entry at the end of container_table, and every file of the
// spool is deleted.  Does nothing without the global lock.  Returns 0, or
// the spool lock's code.
int run_spool();
int run_spool_in(const char *lock_dir, const char *spool_dir);

#endif  // KQ_CACHE_SPOOL_H_
