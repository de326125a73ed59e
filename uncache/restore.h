// Turning the magic links of a container back into regular files, cache
// by cache, and removing the detached caches from its KQCACHE line.
//
// Stopped container: every cache copy is first copied next to its magic
// link under a temporary name (the link's name and six unique characters)
// and given the link's owner, mode and times through its descriptor; then
// each copy is renamed over its link, which replaces the link atomically,
// and the further names of a hard-linked file are made links to the copy
// the same way (a temporary link renamed over the name).  At every moment
// each name is either its magic link or the complete restored file, and a
// failure leaves the magic link in place and removes the copy.  A copy is
// made without a name where the file system allows and named once
// complete; every temporary name is entered in the temporary-file record
// (temp_record.h) before it exists (without unnamed files: before anything
// is copied into it), so that a later run can remove what a killed run
// left.
//
// Mounted container: the container file system replaces a single-name
// file by a prepared copy (VEFS_REPLACE_MARKED); otherwise the file is
// opened for writing through the mounted root, which gives the container
// its own copy.
#ifndef KQ_UNCACHE_RESTORE_H_
#define KQ_UNCACHE_RESTORE_H_

#include <string>

#include "uncache/cache_table.h"
#include "uncache/temp_record.h"

inline constexpr int kExitKqcacheWrite = 4;

struct RestoreContext {
    int ctid = 0;
    std::string ve_root;
    std::string ve_private;
    std::string private_root;  // ve_private + "/root"
    int root_fd = -1;          // private_root opened as a directory
    int all = 0;
    int mounted = 0;
    TempRecord *temps = nullptr;  // the container's temporary-file record
};

// Stopped procedure for the files of `record` (cache directory
// record->dir).  Returns 0 when every file was restored; 1 after a failure
// ("Failed to detach from cache %s!\n" printed), in which case the files
// not yet swapped keep their magic links and their copies are removed.
// The record file is rewritten at the end.  REQUIRES: ctx.temps != nullptr.
int restore_stopped(const RestoreContext &ctx, CacheRecord *record);

// Mounted procedure for the files of `record`, each reached through the
// mounted root one directory at a time (platform_openat for the file), so
// that depth never stops it.  Failures are reported and do not fail the
// cache here; a link they leave keeps it attached (restore_caches).
void restore_mounted(const RestoreContext &ctx, CacheRecord *record);

// Deletes the characters of the first whole-word occurrence of `name` in
// `list` (starting the list or after a space; ending it or before a
// space); what followed it stays.  No whole-word occurrence: no change.
void remove_cache_word(std::string *list, const std::string &name);

// The KQCACHE line for `list`: "KQCACHE=\"<list>\"\n", preceded by "\n"
// unless `had_line`.
std::string kqcache_line(const std::string &list, bool had_line);

// Restores every record of `table` in table order and rewrites the
// KQCACHE line of the container through a temporary copy of its
// configuration file: the caches detached are removed from the list, and
// the line is dropped when the list holds no name any more or when --all
// succeeded for every cache.  A cache with links whose cache copy was not
// found (record->unresolved) is not detached: it fails and stays listed.
// Nor is a cache whose files were restored while a second complete walk
// of the private area, made after every cache was restored, finds a link
// into it ("Link %s into cache %s is still in place!\n" with the first
// one) or cannot read all of it ("Unable to check that no link into cache
// %s is left!\n"); "Failed to detach from cache %s!\n" follows either.
// Returns the run's exit status: 0; 1 when a cache failed (or the
// configuration cannot be read); 2 or 3 when its temporary copy cannot be
// made; 4 when the new line cannot be written (the old configuration file
// is then kept, and the correct line printed) or the new file cannot be
// installed.
int restore_caches(const RestoreContext &ctx, const CacheTable &table);

// For a run that restores nothing: prints "Failed to detach from cache
// %s!\n" for every record with links whose cache copy was not found, and
// returns 1 if there is one, else 0.
int fail_unresolved(const CacheTable &table);

#endif  // KQ_UNCACHE_RESTORE_H_
