// Restoring the cached files of a mounted container through its root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "support/beneath.h"
#include "support/copy.h"
#include "support/fd.h"
#include "support/fileutil.h"
#include "support/message.h"
#include "uncache/restore.h"

namespace {

constexpr char kTempFileName[] = "kquncache-temporary.file";

void report(const std::string &path, int err) {
    fprintf(stderr, "%s: %s\n", path.c_str(), strerror(err));
}

// The mounted root, opened once per cache.
struct MountedRoot {
    UniqueFd fd;
    int error = 0;  // errno of the failed open when fd is not valid
};

// Opens the entry of the private-area path `path` through the mounted
// root: the directories on the way one at a time without following a
// link, the entry itself through the platform, so that depth never stops
// it.  *root_path gets its path under the root (the private-area path when
// it lies elsewhere).  Returns a descriptor, or -1 with errno set.
int open_through_root(const RestoreContext &ctx, const MountedRoot &root, const std::string &path,
                      int flags, std::string *root_path) {
    std::string rel, name;
    if (relative_below(ctx.private_root, path, &rel) != 0) {
        *root_path = path;
        errno = EXDEV;
        return -1;
    }
    *root_path = ctx.ve_root + "/" + rel;
    if (!root.fd.valid()) {
        errno = root.error;
        return -1;
    }
    UniqueFd dir(open_parent_beneath(root.fd.get(), rel, &name));
    if (!dir.valid()) return -1;
    return platform_openat(dir.get(), name.c_str(), flags);
}

// lstat of the private-area path `path`, reached without following links.
int lstat_private(const RestoreContext &ctx, const std::string &path, struct stat *st) {
    std::string rel, name;
    if (relative_below(ctx.private_root, path, &rel) != 0) return -1;
    UniqueFd dir(open_parent_beneath(ctx.root_fd, rel, &name));
    if (!dir.valid()) return -1;
    return fstatat(dir.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

// Replaces a single-name file through VEFS_REPLACE_MARKED with a copy of
// its cache copy.  Returns 0 when replaced, -1 when the fallback is due.
int replace_marked(const RestoreContext &ctx, const MountedRoot &root, const CacheRecord &record,
                   const CachedFile &file, const std::string &temp) {
    const std::string &first = file.paths[0];
    std::string source = record.dir + "/" + file.cache_path;
    if (temp.size() >= kMaxPath || copyFile(source.c_str(), temp.c_str(), file.size) != 0) {
        report(temp, temp.size() >= kMaxPath ? ENAMETOOLONG : errno);
        unlink(temp.c_str());
        fprintf(stderr,
                "Failed to create regular file %s in Container %d\nPossible quota exceeded!\n",
                temp.c_str(), ctx.ctid);
        return -1;
    }
    std::string root_path;
    UniqueFd fd(open_through_root(ctx, root, first, O_RDONLY | O_NOFOLLOW, &root_path));
    if (!fd.valid()) {
        if (verbose) report(root_path, errno);
        unlink(temp.c_str());
        return -1;
    }
    if (vefs_set_mark(fd.get()) != 0) {
        fd.reset();
        unlink(temp.c_str());
        if (verbose) fprintf(stderr, "Unable to set mark on %s\n", root_path.c_str());
        return -1;
    }
    struct stat st;
    bool replaced = false;
    if (lstat_private(ctx, first, &st) == 0 && (st.st_mode & S_ISVTX) == 0) {
        replaced = vefs_replace_marked(fd.get(), temp.c_str()) == 0;
        if (!replaced && verbose)
            fprintf(stderr, "Error while VEFS_REPLACE_MARKED on %s\n", first.c_str());
    }
    fd.reset();
    unlink(temp.c_str());
    return replaced ? 0 : -1;
}

// Opens the file for writing through the root under any of its names,
// which gives the container its own copy.  False when no name opens.
bool open_for_write(const RestoreContext &ctx, const MountedRoot &root, const CachedFile &file) {
    for (const std::string &path : file.paths) {
        std::string root_path;
        int fd = open_through_root(ctx, root, path, O_WRONLY | O_NOFOLLOW, &root_path);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (verbose) report(root_path, errno);
    }
    if (!quiet) fprintf(stderr, "Unable to open for write %s!\n", file.paths[0].c_str());
    return false;
}

}  // namespace

void restore_mounted(const RestoreContext &ctx, CacheRecord *record) {
    const std::string temp = ctx.ve_private + "/" + kTempFileName;
    MountedRoot root;
    root.fd.reset(open_tree_root(ctx.ve_root.c_str()));
    root.error = errno;
    for (CachedFile &file : record->files) {
        if (file.path_count() == 1 && replace_marked(ctx, root, *record, file, temp) == 0) {
            file.state = kFileRestored;
            continue;
        }
        if (open_for_write(ctx, root, file)) file.state = kFileOwnCopy;
    }
}
