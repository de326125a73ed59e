// The one door to the container platform.
//
// Every request that the programs make of the container file system and of
// the platform kernel goes through these functions.  Two backends implement
// them from the same declarations:
//
//   platform/native.cc  issues the real ioctl(2), syscall(2), statfs(2) and
//                       open(2); linked into the installed programs.
//   sim/fs/             the simulated container file system: implements the
//                       same behaviour in user space on a simulated host;
//                       linked into the variants that the tests and the
//                       demo run.
//
// Nothing outside platform/ and sim/ knows which backend it runs on.
//
// All functions return 0 on success and -1 with errno set on failure, as
// the kernel requests they stand for; none of them prints anything.
#ifndef KQ_PLATFORM_PLATFORM_H_
#define KQ_PLATFORM_PLATFORM_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <cstdint>

// Request numbers of the container file system (type 0xAA).
constexpr unsigned long VEFS_SET_MARK = 0xAA02;
constexpr unsigned long VEFS_CHECK_MARK = 0xAA04;
constexpr unsigned long VEFS_REPLACE_MARKED = 0x4008AA05;
constexpr unsigned long VEFS_CREATE_MFILE = 0x4008AA06;
constexpr unsigned long VEFS_CACHE_MARKED = 0x4008AA07;

// statfs(2) f_type of a mounted container root.
constexpr long KQFS_SUPER_MAGIC = 0x4B514653;

// Platform kernel system calls (x86-64): mode and times of a symlink itself.
constexpr long SYS_KQ_LCHMOD = 509;
constexpr long SYS_KQ_LUTIME = 510;

// Creation record of VEFS_CREATE_MFILE: 24 bytes, native byte order.
struct VefsMfileRecord {
    const char *name;       // last path component of the new entry
    const char *reference;  // magic reference, "////..."
    uint32_t mode;          // 0x8000 (file) or 0x4000 (directory) | (mode & 0xFFF)
    uint32_t pad;
};
static_assert(sizeof(VefsMfileRecord) == 24, "VEFS_CREATE_MFILE record is 24 bytes");

// Marks the open file `fd` (opened through a mounted container root).
// Fails with EBUSY when the file is busy.
int vefs_set_mark(int fd);

// Fails when `fd` is not marked or the file changed since it was marked.
int vefs_check_mark(int fd);

// The marked, unchanged file `fd` is moved to (or matched with) the area file
// named by `link_text` ("////vc/..." relative to the template directory) and
// the container's entry becomes a magic entry naming `link_text`.
int vefs_cache_marked(int fd, const char *link_text);

// The marked, unchanged file `fd` is replaced by a copy of the entry at
// `path`; the entry at `path` is left for the caller to remove.
int vefs_replace_marked(int fd, const char *path);

// VEFS_CREATE_MFILE on the directory descriptor `dirfd`.
int vefs_create_mfile(int dirfd, const VefsMfileRecord *record);

// System call 509: mode of a symlink itself (chmod for anything else).
int platform_lchmod(const char *path, unsigned int mode);

// System call 510: access and modification times of a symlink itself.
int platform_lutime(const char *path, const struct utimbuf *times);

// statfs(2) of `path`; on success *is_root is 1 when `path` is the root of a
// mounted container (f_type KQFS_SUPER_MAGIC), else 0.
int platform_is_container_root(const char *path, int *is_root);

// Opens `path`, which lies below a mounted container root, as open(2) does.
// A read-only open of a magic entry gives the area file it names; an open
// for writing first gives the container its own copy in place of the entry.
// Returns a descriptor or -1.
int platform_open(const char *path, int flags, mode_t mode = 0);

// Opens the entry `name` of the directory `dirfd` as openat(2) does, with
// the meaning platform_open gives an entry below a mounted container root
// when `dirfd` is a directory of one (opened through it, at any depth), so
// that entries are reached however long their paths are.  `name` is one
// path component: empty, ".", ".." or a name holding "/" fails with
// EINVAL.  Returns a descriptor or -1.
int platform_openat(int dirfd, const char *name, int flags, mode_t mode = 0);

// Whether `name` is one path component that platform_openat accepts.
inline bool platform_is_entry_name(const char *name) {
    if (name[0] == '\0' ||
        (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
        return false;
    for (const char *p = name; *p != '\0'; p++) {
        if (*p == '/') return false;
    }
    return true;
}

#endif  // KQ_PLATFORM_PLATFORM_H_
