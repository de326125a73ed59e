// Descriptors of the simulated container file system: which container entry
// an open descriptor stands for, and the marks set on descriptors.
//
// A descriptor opened through a mounted VE_ROOT names its file in
// /proc/self/fd (VE_ROOT followed by the path below it), which gives the
// entry.  A read-only open of a magic entry gives a descriptor of the area
// file instead; platform_open records for it the entry it was opened
// through.  A record stays valid while the descriptor still refers to the
// same file (device, inode and birth time): a closed descriptor whose
// number is reused for another file loses its record and its mark.
//
// Functions return 0 on success and -1 with errno set on failure.
#ifndef KQ_SIM_FS_DESCRIPTOR_H_
#define KQ_SIM_FS_DESCRIPTOR_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "sim/fs/mount_table.h"

namespace kqsim::fs {

// Identity of an open file: device, inode and, where the file system keeps
// it, birth time, which tells a reused inode number from the old file.
struct SimFileId {
    dev_t dev = 0;
    ino_t ino = 0;
    long long birth_sec = 0;
    unsigned birth_nsec = 0;
    bool operator==(const SimFileId &) const = default;
};

// Identity and change stamp of an entry at the time it was marked.
struct SimMark {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    struct timespec ctime;
};

// A container entry that a descriptor stands for.
struct SimTarget {
    SimContainer container;
    std::string rel;   // path below the container root without symlinks, "" for the root
    SimFileId file;    // the descriptor's open file when it was resolved
    SimMark stamp;     // and its stamp
    // The entry is the descriptor's own file: /proc names it as a live
    // entry (not one opened through a magic entry, nor one whose name was
    // removed or replaced, which /proc marks " (deleted)").
    bool own_file = false;
    // `rel` is the name /proc gave in an earlier request (see below).
    bool name_remembered = false;
};

// Resolves `fd`.  Fails with ENOSYS without a host, EBADF for a bad
// descriptor, ENOTTY when it does not stand for an entry of a mounted
// container (the request is foreign to its file system) and ENOENT when
// its file was removed.
//
// Asking /proc is costly.  The name it gave is remembered for a regular
// file with a single link, with the file's change stamp, once that stamp
// is old enough to be told from a later one: while the file keeps both,
// it was neither removed, replaced nor renamed, which all change its
// change time.  The rename of a directory above it does not, so a caller
// that acts on the name checks that the entry found there is the
// descriptor's file and, when it is not, resolves `fd` again with
// `afresh`, which always asks /proc.
int sim_resolve_fd(int fd, SimTarget *target, bool afresh = false);

// Records that `fd`, just opened, stands for the entry `rel` of container
// `container_id`.
void sim_remember_origin(int fd, int container_id, const std::string &rel);

// Status (type, size, link count, identity and times) of `fd`, just opened
// through the mounted root of `c` at `rel`, a path below it that names no
// link at its end.  The name /proc gives `fd` is remembered as
// sim_resolve_fd remembers it, as VE_ROOT followed by `rel`: the path may
// pass through links inside the container, so it serves to tell the
// container, and a request acting on the name checks it as it checks any
// remembered name.
int sim_opened_status(int fd, const SimContainer &c, const std::string &rel, struct stat *st);

SimMark sim_stamp_of(const struct stat &st);
bool sim_same_stamp(const SimMark &a, const SimMark &b);

// The marks of `fd`, whose open file is `file` (as sim_resolve_fd found
// it during the same request).
void sim_store_mark(int fd, const SimFileId &file, const SimMark &mark);
// False when `fd` carries no (valid) mark.
bool sim_find_mark(int fd, const SimFileId &file, SimMark *mark);
void sim_drop_mark(int fd, const SimFileId &file);

// Opens, inside the container's private root, the directory that holds the
// target's entry (O_PATH) and gives the entry's name.  Fails with EINVAL
// for the root itself.
int sim_open_entry_parent(const SimTarget &target, std::string *name);

// Opens the target itself as a directory inside the private root (O_PATH).
int sim_open_target_dir(const SimTarget &target);

}  // namespace kqsim::fs

#endif  // KQ_SIM_FS_DESCRIPTOR_H_
