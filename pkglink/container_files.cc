/*
 * Handles container files for a re-link. PrivateRoot resolves root-relative paths with openat2, so
 * links and ".." never lead out of VE_PRIVATE/root, and is_candidate chooses entries by type and
 * sticky bit. A chosen file is opened through the mounted root by open_marked, which marks it and
 * digests it. replace_by_reference then makes a temporary reference (a symbolic link for class 1,
 * a magic file for class 2), swaps the marked file for it with vefs_replace_marked, and removes it
 * again. Which paths are used depends on run.kqfs_class, so preparation must have set that field
 * first.
 */
#include "pkglink/container_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "src/wrappers.h"
#include "support/fileutil.h"
#include "support/message.h"

// This O_PATH descriptor serves only as the base of later lookups; it is never read.
PrivateRoot::PrivateRoot(const PkglinkRun &run)
    : fd_(open((run.ve_private + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

int PrivateRoot::lstat_entry(const std::string &path, struct stat *st) const {
    // O_PATH together with the O_NOFOLLOW that open_entry adds opens a final symbolic link itself,
    // so fstat gives what lstat would. The descriptor is closed when entry goes out of scope.
    UniqueFd entry(open_entry(path, O_PATH));
    if (!entry.valid()) return -1;
    return fstat(entry.get(), st);
}

int PrivateRoot::open_entry(const std::string &path, int flags) const {
    // Checked before the call, so an over-long path fails with ENAMETOOLONG without reaching the
    // kernel.
    if (path.size() >= kMaxPath) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct open_how how;
    // openat2 fails with EINVAL on a non-zero mode when O_CREAT is not given, so the structure is
    // zeroed first.
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    // RESOLVE_IN_ROOT treats fd_ as the root for this lookup, so absolute link targets and ".."
    // stay inside it; RESOLVE_NO_MAGICLINKS refuses /proc-style links.
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const char *rel = path.c_str();
    while (*rel == '/') rel++;
    if (*rel == '\0') rel = ".";
    return static_cast<int>(syscall(SYS_openat2, fd_.get(), rel, &how, sizeof how));
}

std::string private_path(const PkglinkRun &run, const std::string &path) {
    return run.ve_private + "/root" + path;
}

std::string root_path(const PkglinkRun &run, const std::string &path) { return run.ve_root + path; }

bool is_candidate(const struct stat &st, int kqfs_class) {
    // Examples: a regular file is always a candidate for class 1 and is one for class 2 only
    // without S_ISVTX; a symbolic link needs S_ISVTX; directories and devices never qualify.
    if (S_ISREG(st.st_mode)) return kqfs_class != 2 || (st.st_mode & S_ISVTX) == 0;
    return S_ISLNK(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

int open_marked(const std::string &root, UniqueFd *fd, struct stat *st,
                char digest[kSizeMd5DigestSize]) {
    const char *name = root.c_str();
    UniqueFd file(platform_open(name, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        fprintf(stderr, "\nUnable to open %s for processing!\nSkipping this file.\n", name);
        return -1;
    }
    // The mark is set before the status and digest are taken, and it is checked after them, so a
    // change made while the file is hashed is caught. On every early return the descriptor is
    // closed by file's destructor.
    if (vefs_set_mark(file.get()) < 0) {
        if (!quiet) fprintf(stderr, "\nFile %s is BUSY, Skipping ...\n", name);
        return -1;
    }
    if (fstat(file.get(), st) != 0) {
        if (!quiet) fprintf(stderr, "\nUnable to stat %s!\nSkipping this file.\n", name);
        return -1;
    }
    // Two or more links are refused, since the replacement would act on only one of the names.
    if (st->st_nlink >= 2) {
        fprintf(stderr, "\nCaching hardlinks is not supported yet (%s)\n", name);
        return -1;
    }
    if (sizeMd5Digest(file.get(), digest, st->st_size) != 0) {
        perror(name);
        return -1;
    }
    if (vefs_check_mark(file.get()) < 0) {
        if (!quiet) fprintf(stderr, "File %s was changed, Skipping ...\n", name);
        return -1;
    }
    *fd = std::move(file);
    return 0;
}

std::string magic_reference(const std::string &package, const std::string &path) {
    // For example, package "set/pkg" and path "/usr/bin/tool" give "////set/pkg/usr/bin/tool".
    return "////" + package + path;
}

namespace {

// Where the temporary reference is made, and the path the replace request
// names it by (the same entry for class 2, seen from the private area).
std::string temp_make_path(const PkglinkRun &run) {
    // For class 2 the entry is made through VE_ROOT but named through VE_PRIVATE/root for the
    // replace request and removal; for class 1 both paths are VE_PRIVATE/kqpkglink-temporary.lnk.
    return (run.kqfs_class == 2 ? run.ve_root : run.ve_private) + "/" + kTempReferenceName;
}

std::string temp_replace_path(const PkglinkRun &run) {
    return run.kqfs_class == 2 ? run.ve_private + "/root/" + kTempReferenceName : temp_make_path(run);
}

}  // namespace

int make_temp_reference(const PkglinkRun &run, const std::string &reference, const std::string &root,
                        mode_t mode, std::string *replace_path) {
    std::string path = temp_make_path(run);
    // Removing a leftover entry first prevents symlink or create_mfile from failing because the
    // name already exists.
    remove_temp_reference(run);
    int made;
    if (reference.size() >= kMaxPath || path.size() >= kMaxPath) {
        errno = ENAMETOOLONG;
        made = -1;
    } else if (run.kqfs_class == 2) {
        made = create_mfile(path.c_str(), reference.c_str(), mode);
    } else {
        made = symlink(reference.c_str(), path.c_str());
    }
    if (made != 0) {
        // errno is read before the cleanup below; *replace_path is left untouched on every
        // failure.
        const char *why = strerror(errno);
        if (run.kqfs_class == 2) {
            fprintf(stderr, "Failed to create temporary mfile %s\nfor %s\nerror: %s\n", reference.c_str(),
                    path.c_str(), why);
        } else {
            fprintf(stderr, "Failed to create temporary symlink %s\nwith content %s\nfor %s\nerror: %s\n",
                    path.c_str(), reference.c_str(), root.c_str(), why);
        }
        remove_temp_reference(run);
        return -1;
    }
    *replace_path = temp_replace_path(run);
    return 0;
}

void remove_temp_reference(const PkglinkRun &run) {
    int saved = errno;
    // Unlinks through the replace path, which is the same entry as the make path for both classes.
    // The unlink's own error is discarded and errno restored, so a caller's later report is
    // unaffected.
    unlink(temp_replace_path(run).c_str());
    errno = saved;
}

int replace_by_reference(const PkglinkRun &run, int fd, const std::string &root,
                         const std::string &reference, mode_t mode) {
    std::string replace_path;
    if (make_temp_reference(run, reference, root, mode, &replace_path) != 0) return -1;
    // The temporary reference is removed whether or not the replacement succeeded.
    int replaced = vefs_replace_marked(fd, replace_path.c_str());
    remove_temp_reference(run);
    if (replaced < 0) {
        if (!quiet) fprintf(stderr, "Failed to re-link %s. Skipping...\n", root.c_str());
        return -1;
    }
    return 0;
}
