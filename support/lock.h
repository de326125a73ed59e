// Lock files of the suite: container, global (cache) and spool locks.
//
// A lock file holds "%d\n%s\n": the owner's process ID and a word that says
// what the owner is doing.  It is created atomically by hard-linking a fully
// written temporary file (the lock path followed by six unique characters,
// mode 0600) to the lock's name.  A lock whose owner process no longer
// exists, or that holds no number, is removed and taken over.  Locks are
// advisory and bind only the programs of this suite.
//
// The few reports of this module ("Removing stale lock file %s\n",
// "Unable to create %s\n", the perror text of a failed temporary file) go
// straight to standard error and are not filtered by -q.
//
// The programs use the fixed-path functions (lock_container, lock_global,
// lock_spool, ...).  Each of them is a thin wrapper over a function that
// takes the lock directory (and the spool directory) as an argument.
#ifndef KQ_SUPPORT_LOCK_H_
#define KQ_SUPPORT_LOCK_H_

#include "support/host_paths.h"  // kLockDir, kSpoolDir

// Words written into the lock files by their owners.
inline constexpr char kContainerLockWord[] = "caching";
inline constexpr char kGlobalLockWord[] = "running";

// Takes the lock `path` for this process, writing `word` into it.
// Returns 0 when the lock is now held by this process; -2 when it is held
// by another living process (or already by this one), or when three
// attempts found it taken by owners that kept changing; -1 when this
// process could not take it: the path is too long, the temporary file
// cannot be created or written, the lock cannot be linked into place for
// another reason than that the name is taken, something other than a
// regular file has the lock's name, or the lock file or a stale lock
// cannot be read or removed.  Every -1 has its cause written to standard
// error ("Unable to create temporary lock file: %s", "Unable to write
// temporary lock file: %s", "Unable to create lock file %s: %s\n",
// "%s is not a regular file\n", "Unable to read lock file %s: %s\n",
// "Unable to remove stale lock file %s: %s\n"); -2 prints nothing.
// A stale lock (owner gone, or no number in the file) is removed and taken
// in the same call; of several processes that find the same stale lock,
// exactly one removes it.  Nothing here blocks on a FIFO at the lock's name.
// REQUIRES: path and word are not null.
int take_lock(const char *path, const char *word);

// The process ID written in the lock file `path`: 0 if the file does not
// start with a decimal number, -1 if it cannot be opened or read.
int read_lock_pid(const char *path);

// Container lock "<lock_dir>/<veid>.lck" with the word "caching".  On
// success the container is appended to the process-wide list of held
// container locks.  Returns the result of take_lock.
int lock_container_in(const char *lock_dir, int veid);
int lock_container(int veid);  // lock_container_in(kLockDir, veid)

// Releases the container lock of `veid` if this process holds it (it is in
// the held list): the lock file taken for it is deleted and the ID leaves
// the list, the rest keeping their order.  Otherwise does nothing.
void unlock_container(int veid);

// Releases every held container lock, the first taken first, and empties
// the held list.
void unlock_all_containers();

// Number of container locks this process holds.
int held_container_locks();

// Global lock "<lock_dir>/kqcache.lck" with the word "running".
int lock_global_in(const char *lock_dir);
int lock_global();  // lock_global_in(kLockDir)

// Deletes the global lock file (without checking its owner).
void unlock_global_in(const char *lock_dir);
void unlock_global();

// Spool lock "<lock_dir>/kqcache.spool" with `word` ("Add..." or
// "Processing...").  First makes sure that `spool_dir` exists, creating it
// with its missing parents; if that fails, "Unable to create %s\n" with
// the spool directory goes to standard error and the result is 1.
// Otherwise returns the result of take_lock.
int lock_spool_in(const char *lock_dir, const char *spool_dir, const char *word);
int lock_spool(const char *word);  // lock_spool_in(kLockDir, kSpoolDir, word)

// Deletes the spool lock file (without checking its owner).
void unlock_spool_in(const char *lock_dir);
void unlock_spool();

#endif  // KQ_SUPPORT_LOCK_H_
