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
#include <vector>

#include "support/fd.h"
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
// with errno set; EEXIST moves on to the next candidate), unless
// `recorded` says that the first candidate is in the record already.
// Returns 0 with *name set; -1 with errno set when no name could be made;
// -2 with errno set when the record could not be written.
int name_recorded(const RestoreContext &ctx, const std::string &dir_path, const std::string &prefix,
                  std::string candidate, bool recorded, const struct stat &st,
                  const std::function<int(const std::string &)> &make, std::string *name);

// A complete copy that has no name yet.
struct PendingCopy {
    CachedFile *file = nullptr;
    UniqueFd dir;      // the directory of the file's first name
    UniqueFd fd;       // the copy
    std::string name;  // the last component of the first name
    struct stat st = {};
};

// Copies of this many files at most wait for their names together.
inline constexpr size_t kNameBatch = 64;

// Copy phase of one file: a complete copy of its cache copy, with the
// owner, mode and times of its magic link, next to its first name.  It is
// made without a name and handed over in *pending (pending->fd valid) for
// name_copies; where the file system has no unnamed files it is a named
// file, recorded before anything is copied into it (file->state
// kFileCopied, pending->fd not valid).  Returns 0, or -1 after the
// messages, with no temporary file left.
int copy_file(const RestoreContext &ctx, const CacheRecord &record, CachedFile *file,
              PendingCopy *pending);

// Names the copies of *pending next to their first names: the candidate
// names of all of them are entered in the record in one flush, then made.
// Each named file gets state kFileCopied, its temp_path and the device and
// inode of its copy.  Returns 0, or -1 after the messages; *pending is
// emptied either way (copies still without a name vanish).
int name_copies(const RestoreContext &ctx, std::vector<PendingCopy> *pending);

// Chooses the temporary link names for the further names of every copied
// file of `record` (file->link_temps) and enters them in the record in one
// flush.  Returns 0, or -1 after the messages.
int record_link_temps(const RestoreContext &ctx, CacheRecord *record);

#endif  // KQ_UNCACHE_STOPPED_COPY_H_
