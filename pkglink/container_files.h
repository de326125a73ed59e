// Container files as kqpkglink meets them: looking entries up in the
// private area, telling candidates, opening and checking them through the
// mounted root, and the temporary reference a re-link replaces a file by.
#ifndef KQ_PKGLINK_CONTAINER_FILES_H_
#define KQ_PKGLINK_CONTAINER_FILES_H_

#include <sys/stat.h>

#include <string>

#include "pkglink/run.h"
#include "support/fd.h"
#include "support/md5.h"

// The container's private root (VE_PRIVATE + "/root"), opened once, in
// which root-relative paths are looked up as the container sees them: no
// symbolic link or ".." leads out of it.
class PrivateRoot {
 public:
    // Opens run.ve_private + "/root".  valid() is false on failure (errno).
    explicit PrivateRoot(const PkglinkRun &run);
    bool valid() const { return fd_.valid(); }

    // The status of the entry at root-relative `path` without following a
    // final symbolic link.  0, or -1 with errno (ENOENT when missing).
    int lstat_entry(const std::string &path, struct stat *st) const;

    // Opens the entry at root-relative `path` with `flags` (O_NOFOLLOW and
    // O_CLOEXEC added, so a final symbolic link fails unless O_PATH is
    // given).  A new descriptor owned by the caller, or -1 with errno.
    int open_entry(const std::string &path, int flags) const;

  private:
    UniqueFd fd_;
};

// "VE_PRIVATE/root" + path: the name under which messages report an entry
// of the private area.
std::string private_path(const PkglinkRun &run, const std::string &path);
// "VE_ROOT" + path: the file as seen through the mounted root.
std::string root_path(const PkglinkRun &run, const std::string &path);

// True when an entry with status `st` may be re-linked: a regular file (for
// file-system class 2 only one without the sticky bit), or a symbolic link
// with the sticky bit.
bool is_candidate(const struct stat &st, int kqfs_class);

// Opens the container file `root` (read-only, through the platform), marks
// it, takes its status into *st, refuses a file with several links, digests
// *st->st_size bytes into `digest` and checks that the mark holds.  Every
// failure prints its message (see the scan) and returns -1 with nothing
// left open; on success the marked descriptor is returned in *fd.
int open_marked(const std::string &root, UniqueFd *fd, struct stat *st,
                char digest[kSizeMd5DigestSize]);

// The magic reference "////PACKAGE/PATH" naming package file `path`.
std::string magic_reference(const std::string &package, const std::string &path);

// Makes the temporary reference for `reference`: for file-system class 1 a
// symbolic link VE_PRIVATE/kqpkglink-temporary.lnk, for class 2 a magic
// file VE_ROOT/kqpkglink-temporary.lnk with the permission bits of `mode`
// (`root` is the container file, for the message).  An old entry there is
// removed first.  On success the path that VEFS_REPLACE_MARKED takes goes
// to *replace_path; on failure the message is printed and -1 returned.
int make_temp_reference(const PkglinkRun &run, const std::string &reference, const std::string &root,
                        mode_t mode, std::string *replace_path);

// Removes the temporary reference, so that none is left after the run.
void remove_temp_reference(const PkglinkRun &run);

// Replaces the marked container file `fd` by the temporary reference of
// `reference` and removes the temporary reference.  Prints the failures
// ("Failed to re-link %s. Skipping...\n" unless quiet).  Returns 0 when
// the file was re-linked.
int replace_by_reference(const PkglinkRun &run, int fd, const std::string &root,
                         const std::string &reference, mode_t mode);

#endif  // KQ_PKGLINK_CONTAINER_FILES_H_
