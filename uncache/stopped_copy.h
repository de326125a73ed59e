// The steps of the restore of a stopped container that the copy and the
// swap phase share, and the copy phase itself (stopped.cc holds the swap
// phase and the procedure).  Paths are private-area paths below
// ctx.private_root; every entry is reached from ctx.root_fd without
// following links.
#ifndef KQ_UNCACHE_STOPPED_COPY_H_
#define KQ_UNCACHE_STOPPED_COPY_H_

#include <sys/stat.h>

#include <functional>
#include <string>

#include "uncache/cache_table.h"
#include "uncache/restore.h"

// perror's form for a path: "%s: %s\n".
void report_path(const std::string &path, int err);

// Opens the directory holding the private-area path `path`; *name gets its
// last component.  Returns a descriptor or -1 with errno set.
int open_private_parent(const RestoreContext &ctx, const std::string &path, std::string *name);

// The part of the private-area path `path` below the private root.
std::string below_root(const RestoreContext &ctx, const std::string &path);

// Gives a temporary name in the directory `dirfd`, whose private-area
// path is `dir_path` (ending in "/"), to the file of status `st`: each
// candidate, `candidate` first and then further names of `prefix`, is
// entered in ctx.temps before `make` creates it (make returns 0, or -1
// with errno set; EEXIST moves on to the next candidate).  Returns 0 with
// *name set; -1 with errno set when no name could be made; -2 with errno
// set when the record could not be written.
int name_recorded(const RestoreContext &ctx, const std::string &dir_path, const std::string &prefix,
                  std::string candidate, const struct stat &st,
                  const std::function<int(const std::string &)> &make, std::string *name);

// Copy phase of one file: a complete copy of its cache copy, with the
// owner, mode and times of its magic link, next to its first name, made
// without a name and named (recorded) only once complete; where the file
// system has no unnamed files, a named file recorded before anything is
// copied into it.  Returns 0 (file->state kFileCopied, temp_path and its
// device and inode set), or -1 after the messages, with no temporary file
// left.
int copy_file(const RestoreContext &ctx, const CacheRecord &record, CachedFile *file);

#endif  // KQ_UNCACHE_STOPPED_COPY_H_
