// The walks of a container's private area and of its cache directory.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cache/caching.h"
#include "cache/kqcache.h"
#include "cache/summary.h"
#include "cachedb/cachedb.h"
#include "support/beneath.h"
#include "support/message.h"
#include "support/stacks.h"

namespace {

// Opens the walked directory `dir` through the tree's root descriptor.
int open_walk_dir(const WalkRoot &root, const char *dir) {
    // The walked directory is reopened from root.fd through open_beneath using only the part of
    // `dir` after the root path, so `dir` must begin with that path; for example, with root
    // "/p/root" (prefix_length 7), "/p/root/etc" opens "/etc". A closed root or a shorter `dir`
    // yields -1, which the callers report and skip.
    if (root.fd < 0 || strlen(dir) < root.prefix_length) return -1;
    return open_beneath(root.fd, dir + root.prefix_length, O_RDONLY | O_DIRECTORY);
}

// Full path of an entry and its status, without following it.  False when
// the entry is to be passed over (reported).
bool examine(DIR *dir, const char *parent, const char *name, char *full, struct stat *st) {
    // A path too long for the buffer is reported at level 1 with ENAMETOOLONG, and the entry is
    // skipped.
    if (!format_path(full, "%s/%s", parent, name)) {
        tool_message(1, "%s/%s: %s", parent, name, strerror(ENAMETOOLONG));
        return false;
    }
    // The name is resolved inside the already open directory rather than through `full`, and a
    // symlink is examined itself, not its target.
    if (fstatat(dirfd(dir), name, st, AT_SYMLINK_NOFOLLOW) != 0) {
        tool_message(0, "%s: %s", full, strerror(errno));
        return false;
    }
    return true;
}

// True when the candidate's cache file exists already (reported).
bool cache_path_busy(const Container *entry, const char *full, const char *rel) {
    char path[kMaxPath];
    // When the cache path cannot be formed, the entry is noted as kCacheDir and treated as busy,
    // so the caller skips it.
    if (!cache_file_path(entry, rel, path)) {
        tool_message(1, "%s: %s", full, strerror(ENAMETOOLONG));
        note_file(FileReason::kCacheDir);
        return true;
    }
    struct stat st;
    // Any lstat failure counts as free; because lstat is used, a symlink already at the cache path
    // counts as busy.
    if (lstat(path, &st) != 0) return false;
    note_file(FileReason::kCacheFileExists);
    tool_message(3, "Path %s in Container %d is busy. Skipping...\n", rel, entry->ctid);
    return true;
}

// Reads one directory and pushes its subdirectories for drain_dir_stack to walk later. Regular
// files larger than size_limit are cached (v4 skips sticky ones), and in v3 so are sticky
// symlinks. A regular candidate counts once it is initialized, whatever the caching result; a
// symlink counts only when cached. kRefused sets entry->refused and stops this directory.
int walk_private(Container *entry, const WalkRoot &root, const char *dir, bool v4) {
    DirStream stream(open_walk_dir(root, dir));
    // A directory that cannot be opened contributes 0 and does not stop the walk.
    if (!stream.valid()) {
        tool_message(3, "Unable to open %s, skipping!\n", dir);
        return 0;
    }
    int count = 0;
    while (struct dirent *de = stream.next()) {
        const char *name = de->d_name;
        if (v4 && (strcmp(name, ".kqpkgref") == 0 || strcmp(name, "._kqlnk_.") == 0)) continue;
        char full[kMaxPath];
        struct stat st;
        if (!examine(stream.get(), dir, name, full, &st)) continue;
        // Because prefix_length is the root path's length, rel starts with '/', for example
        // "/etc/keep".
        const char *rel = full + root.prefix_length;
        bool sticky = (st.st_mode & S_ISVTX) != 0;
        int result = kNotCached;
        if (S_ISDIR(st.st_mode)) {
            pushDir(full);
        } else if (S_ISREG(st.st_mode) && !(v4 && sticky) && st.st_size > size_limit) {
            FileTally tally(stream.fd(), name, st);
            if (cache_path_busy(entry, full, rel)) continue;
            Candidate candidate;
            if (!candidate_init(&candidate, full, root.prefix_length, stream.fd(), name)) continue;
            // The count is taken before caching, so regular candidates that are then not cached
            // are counted too.
            count++;
            result = cache_private_file(entry, &candidate, &st);
            tally.result(result);
        } else if (!v4 && S_ISLNK(st.st_mode) && sticky) {
            FileTally tally(stream.fd(), name, st);
            if (cache_path_busy(entry, full, rel)) continue;
            Candidate candidate;
            if (!candidate_init(&candidate, full, root.prefix_length, stream.fd(), name)) continue;
            result = cache_private_file(entry, &candidate, &st);
            tally.result(result);
            if (result == kCached) count++;
        } else {
            // Everything else, such as small files, v4 sticky files, plain symlinks and devices,
            // is only tallied.
            tally_other_entry(stream.fd(), name, st);
        }
        // Setting refused makes drain_dir_stack skip every directory still on the stack.
        if (result == kRefused) {
            entry->refused = 1;
            break;
        }
    }
    return count;
}

// Pops directories until the stack is empty and walks them until the
// database refuses a change for the entry; returns the count.
template <typename Walk>
int drain_dir_stack(const Container *entry, Walk walk) {
    // After a refusal the remaining directories are still popped and freed, only not walked, so
    // the stack ends empty either way.
    int total = 0;
    while (char *dir = popDir()) {
        if (!entry->refused) total += walk(dir);
        free(dir);
    }
    return total;
}

}  // namespace

int walk_private_v3(Container *entry, const WalkRoot &root, const char *dir) {
    return walk_private(entry, root, dir, false);
}

int walk_private_v4(Container *entry, const WalkRoot &root, const char *dir) {
    return walk_private(entry, root, dir, true);
}

// Registers every regular file of a cache directory for `source`/`source_id`, with no size limit
// and no sticky or v4 name filtering. Subdirectories are pushed as in walk_private. A refusal sets
// entry->refused and ends the directory.
int walk_cache_source(Container *entry, const WalkRoot &root, const char *dir, const char *source,
                      int source_id) {
    DirStream stream(open_walk_dir(root, dir));
    if (!stream.valid()) {
        tool_message(3, "Unable to open %s, skipping!\n", dir);
        return 0;
    }
    int count = 0;
    while (struct dirent *de = stream.next()) {
        const char *name = de->d_name;
        char full[kMaxPath];
        struct stat st;
        if (!examine(stream.get(), dir, name, full, &st)) continue;
        if (S_ISDIR(st.st_mode)) {
            pushDir(full);
        } else if (S_ISREG(st.st_mode)) {
            Candidate candidate;
            if (!candidate_init(&candidate, full, root.prefix_length, stream.fd(), name)) continue;
            count++;
            if (register_cache_file(entry, &candidate, &st, source, source_id) == kRefused) {
                entry->refused = 1;
                break;
            }
        }
    }
    return count;
}

int cache_container(Container *entry) {
    // Without its row no file of the container can be recorded.
    if (cachedbUpdateUUID(entry->ctid, entry->uuid, &entry->uid) != 0) {
        entry->refused = 1;
        return 0;
    }
    // The v3 label is padded so that both labels have the same width in the messages.
    bool v4 = entry->kqfs_class == 2;
    const char *label = v4 ? "KQFSv2" : "KQFS  ";
    tool_message(3, "Processing %s VE %d", label, entry->ctid);
    char root_path[kMaxPath];
    // An unusable UUID or a root path too long for the buffer returns 1 without walking.
    if (!uuid_usable(entry->uuid) || !format_path(root_path, "%s/root", entry->ve_private))
        return 1;
    // Even when open_tree_root fails the walk runs, but open_walk_dir then returns -1 for every
    // directory, so each is reported and skipped and 1 is returned.
    int fd = open_tree_root(root_path);
    WalkRoot root{fd, strlen(root_path)};
    pushDir(root_path);
    int total = drain_dir_stack(entry, [&](const char *dir) {
        return v4 ? walk_private_v4(entry, root, dir) : walk_private_v3(entry, root, dir);
    });
    if (fd >= 0) close(fd);
    tool_message(3, "%s VE %d %10d regular files", label, entry->ctid, total);
    // A refusal by the database still returns 0; callers see it through entry->refused.
    return fd >= 0 ? 0 : 1;
}
