// Entries of a simulated container's private area: what an entry is, and
// making new entries with given attributes.  Everything acts on directory
// descriptors and names, never following a link at the last component.
//
// Functions return 0 on success and -1 with errno set on failure.
#ifndef KQ_SIM_FS_ENTRY_H_
#define KQ_SIM_FS_ENTRY_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace kqsim::fs {

// Opens `rel` below the directory `rootfd` as though `rootfd` were "/":
// no symbolic link or ".." leads out of it (openat2 RESOLVE_IN_ROOT).  An
// empty `rel` names `rootfd` itself.  A `rel` of PATH_MAX bytes or more is
// opened in pieces (sim_open_in_root_long, deep_path.h).  Returns a
// descriptor or -1.
int sim_open_in_root(int rootfd, const std::string &rel, int flags, mode_t mode);

enum class EntryKind {
    kRegular,       // a regular file that is not a shortcut
    kShortcut,      // regular file, sticky bit, content beginning "////"
    kMagicSymlink,  // symbolic link whose target begins "////"
    kSymlink,       // any other symbolic link
    kDirectory,
    kOther,
};

struct EntryInfo {
    struct stat st;
    EntryKind kind;
    std::string text;  // reference of a magic entry, target of a symlink
};

// Inspects the entry `name` of `dirfd` (AT_FDCWD and a path work too)
// without following it.  Fails with ENOENT when it does not exist.
int sim_inspect_entry(int dirfd, const std::string &name, EntryInfo *info);

bool sim_is_magic(const EntryInfo &info);

// The permission bits the entry carries for its file: those of a regular
// file or shortcut without the sticky bit.  Linux keeps no mode for a
// symbolic link, so for a magic symlink they are those of the area file it
// names (`area`), when that can be read.  False when they cannot be told.
bool sim_entry_permissions(const EntryInfo &info, const std::string &area, mode_t *perm);

// Owner, permission bits and access and modification times of a new entry.
struct EntryAttrs {
    uid_t uid;
    gid_t gid;
    mode_t perm;                // includes the sticky bit for a shortcut
    struct timespec times[2];  // access, modification
};

EntryAttrs sim_attrs_of(const struct stat &st, mode_t perm);

// Each creates an entry under a new unique name in `dirfd`, with `attrs`
// (a symbolic link takes only owner and times), and stores its name in
// *name.  On failure nothing is left behind.
int sim_temp_copy(int dirfd, int source_fd, const EntryAttrs &attrs, std::string *name);
int sim_temp_text(int dirfd, const std::string &content, const EntryAttrs &attrs,
                  std::string *name);
int sim_temp_symlink(int dirfd, const std::string &target, const EntryAttrs &attrs,
                     std::string *name);

// Renames `temp` over `name` in `dirfd`; removes `temp` when that fails.
int sim_install(int dirfd, const std::string &temp, const std::string &name);

// Opens `name` of `dirfd` (AT_FDCWD and a path work too) for reading,
// without following a final link or blocking, and without touching its
// access time where the caller may ask that.  A descriptor or -1.
int sim_open_for_reading(int dirfd, const std::string &name);

// Copies the whole content of `from` (from offset 0) to `to`.
int sim_copy_content(int from, int to);

// 1 when the two descriptors hold the same `size` bytes, 0 when not, -1.
int sim_same_content(int a, int b, off_t size);

// The fault set on the entry (value of user.kqsim.fault), or "".
std::string sim_fault(int dirfd, const std::string &name);

// The same for an entry known to be the file open on `fd` (same device
// and inode), read through the descriptor.  False when the descriptor does
// not allow it (opened with O_PATH); the entry is then asked by name.
bool sim_fault_of_fd(int fd, std::string *fault);

}  // namespace kqsim::fs

#endif  // KQ_SIM_FS_ENTRY_H_
