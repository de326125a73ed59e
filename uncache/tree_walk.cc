/*
 * Walks a container's private area depth first through the shared directory stack of
 * support/stacks.h, passing each symbolic link without the sticky bit to a visitor.
 * walk_private_area pushes private_root, then pops one path at a time; walk_directory opens it
 * through open_walk_directory, which turns the path into one relative to private_root and opens it
 * beneath root_fd, pushes the subdirectories it finds and calls the visitor on links. Failures are
 * reported and counted in a single WalkResult, and done receives the running count after each
 * directory that opened.
 */
#include "uncache/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/beneath.h"
#include "support/message.h"
#include "support/stacks.h"

namespace {

// perror's form for a path.
void report(const std::string &path, int err) {
    fprintf(stderr, "%s: %s\n", path.c_str(), strerror(err));
}

// Opens the directory `path` of the walk below ctx.root_fd.  Returns a
// descriptor, or -1 with errno set.
int open_walk_directory(const CollectContext &ctx, const std::string &path) {
    if (ctx.root_fd < 0) {
        // Passes on the error from the failed open of the root, so every report names its real
        // cause; EBADF applies when none was recorded.
        errno = ctx.root_error != 0 ? ctx.root_error : EBADF;
        return -1;
    }
    std::string rel;
    if (relative_below(ctx.private_root, path, &rel) != 0) {
        // A path that is not below private_root cannot be opened relative to root_fd.
        errno = EXDEV;
        return -1;
    }
    return open_dir_beneath(ctx.root_fd, rel);
}

// Reads the directory `path`: its subdirectories are pushed, its links
// visited.  Returns whether it could be opened; what could not be read is
// reported and counted in result->unreadable.
bool walk_directory(const CollectContext &ctx, const std::string &path, const LinkVisitor &visit,
                    WalkResult *result) {
    int fd = open_walk_directory(ctx, path);
    // Saved straight away, since building the stream may change errno; when fd is valid but the
    // stream fails, the stream's errno is used instead.
    int err = errno;
    DirStream dir(fd);
    if (!dir.valid()) {
        if (fd >= 0) err = errno;
        report(path, err);
        if (verbose >= 2)
            fprintf(stderr, "Unable to open directory: %s. Skipping...\n", path.c_str());
        ++result->unreadable;
        return false;
    }
    struct dirent *entry;
    while ((entry = dir.next()) != nullptr) {
        const char *name = entry->d_name;
        std::string full = path + "/" + name;
        struct stat st;
        // Examines the entry without following it; subdirectories are pushed as paths and later
        // reopened from root_fd.
        if (fstatat(dir.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            report(full, errno);
            ++result->unreadable;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            pushDir(full.c_str());
        } else if (is_candidate_link(st.st_mode)) {
            // A visitor result of -1 counts as unreadable; any other value adds to found.
            int visited = visit(dir.fd(), name, full, st);
            if (visited < 0) {
                ++result->unreadable;
            } else {
                result->found += visited;
            }
        }
    }
    // A nonzero errno after the loop is taken as a read that stopped early; the directory still
    // returns true, so done is called for it.
    if (errno != 0) {
        report(path, errno);
        ++result->unreadable;
    }
    return true;
}

}  // namespace

// A link with the sticky bit set is never a candidate.
bool is_candidate_link(mode_t mode) { return S_ISLNK(mode) && (mode & S_ISVTX) == 0; }

WalkResult walk_private_area(const CollectContext &ctx, const LinkVisitor &visit,
                             const DirectoryDone &done) {
    WalkResult result;
    pushDir(ctx.private_root.c_str());
    while (char *popped = popDir()) {
        std::string path = popped;
        // The popped string is copied and then freed, so the caller owns each string popDir
        // returns.
        free(popped);
        if (walk_directory(ctx, path, visit, &result) && done) done(result.found);
    }
    return result;
}
