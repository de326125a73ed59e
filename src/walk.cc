/*
 * Walks a private area's tree using an explicit stack of pending directory paths instead of
 * recursion. walk_from changes into the root once; walk_one then opens each directory beneath the
 * working directory and calls the observer, if any. It marks the directory as linked or indexed
 * from its set-user-ID bit and its "._kqlnk_." entry, classifies every entry through report_entry,
 * and pushes subdirectories. After an indexed directory's real entries, report_indexed adds the
 * index entries that have no real twin. walk_from pops paths until the stack is empty or a result
 * is non-zero, frees what is left and returns to the starting directory.
 */
#include "src/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "src/diag.h"
#include "src/dirindex.h"
#include "src/magic.h"
#include "src/path.h"
#include "src/tree_entries.h"
#include "support/fd.h"
#include "support/host_paths.h"

namespace {

// One directory of the walk: its descriptor, path and marking.
struct Dir {
    // Borrowed from walk_one's UniqueFd, so it is valid only while that directory is being read.
    int fd;
    const char *path;
    unsigned int mark;  // 0, WALK_IN_INDEXED_DIR or WALK_IN_LINKED_DIR
};

// Classifies the entry `name` (status `st`, path `path`) of `dir` and
// calls back; an entry that is not reported at all gives 0.
int report_entry(const Dir &dir, const char *name, const char *path, const struct stat &st,
                 walk_callback callback, void *data) {
    // Only sticky regular files can be shortcuts. Their content is read by name through the
    // directory's descriptor, not by path.
    if (S_ISREG(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
        std::string content;
        // A shortcut holds a reference of at most a path's length; a longer
        // file is never read in.
        if (kqfs::read_small_file_at(dir.fd, name, KQFS_PATH_MAX, &content) != 0) {
            // The failure is reported but doesn't stop the walk. The entry falls through to
            // WALK_FILE with a null target, as does a sticky file whose content is no magic
            // reference.
            error_report(errno, "error read shortcut'%s'", path);
        } else if (is_magic_reference(content.c_str())) {
            return callback(data, path, content.c_str(), dir.mark | WALK_SHORTCUT, &st);
        }
        return callback(data, path, nullptr, dir.mark | WALK_FILE, &st);
    }
    if (S_ISREG(st.st_mode)) return callback(data, path, nullptr, dir.mark | WALK_FILE, &st);
    if (S_ISLNK(st.st_mode)) {
        std::string target;
        if (kqfs::read_link_at(dir.fd, name, &target) != 0) {
            error_report(errno, "error read symlink '%s'", path);
            // Cleared so that a partial target is never handed on. The entry is then classified
            // like any other link.
            target.clear();
        }
        if (!is_magic_reference(target.c_str())) {
            return callback(data, path, target.c_str(), dir.mark | WALK_SYMLINK, &st);
        }
        // The link of a linked directory that is not marked is not one of
        // its entries.
        if (dir.mark == 0 && strcmp(name, DIRINDEX_LINK_FILE) == 0) return 0;
        return callback(data, path, target.c_str(), dir.mark | WALK_MAGIC_SYMLINK, &st);
    }
    if (S_ISDIR(st.st_mode)) return callback(data, path, nullptr, dir.mark | WALK_DIR, &st);
    return callback(data, path, nullptr, dir.mark | WALK_OTHER, &st);
}

// Reports the entries of the index of `dir` that have no real twin.
int report_indexed(const Dir &dir, const std::unordered_set<std::string> &names,
                   walk_callback callback, void *data) {
    std::string link_file = std::string(dir.path) + "/" + DIRINDEX_LINK_FILE;
    // Returns a null-terminated array of link strings, or null when the index can't be used. That
    // fails this directory with -1, with a message at debug level 1.
    char **links = read_dirindex_links_at(dir.fd, DIRINDEX_LINK_FILE, link_file.c_str());
    if (links == nullptr) {
        debug_at(1, "Error read dirindex '%s'\n", link_file.c_str());
        return -1;
    }
    int result = 0;
    // Stops at the first non-zero callback result. For example, "////tpl/p/only" yields the name
    // "only". A string without a '/' is skipped with a level-2 message.
    for (char **s = links; *s != nullptr && result == 0; s++) {
        const char *slash = strrchr(*s, '/');
        if (slash == nullptr) {
            debug_at(2, "can't get name from '%s'\n", *s);
            continue;
        }
        const char *name = slash + 1;
        // names holds the real entries that walk_one saw. An index entry that also exists on disk
        // is therefore reported once, as the real entry.
        if (names.count(name) != 0) continue;
        // The checked index names no ".." and no name with a "/": the
        // file stays below the template root.
        std::string file = std::string(kDefaultTemplateDir) + "/" + *s;
        std::string path = std::string(dir.path) + "/" + name;
        struct stat st;
        // Same limit and result (-2) as for real entries in walk_one.
        if (file.size() >= KQFS_PATH_MAX || path.size() >= KQFS_PATH_MAX) {
            error_report(ENAMETOOLONG, "can't stat '%s'", file.c_str());
            result = -2;
            break;
        }
        if (stat(file.c_str(), &st) != 0) {
            error_report(errno, "can't stat '%s'", file.c_str());
            // A status that can't be read is zeroed, and the entry is still reported. Callers then
            // see st_ino 0.
            memset(&st, 0, sizeof st);
        }
        result = callback(data, path.c_str(), *s, dir.mark | WALK_INDEXED, &st);
    }
    free_dirindex_links(links);
    return result;
}

// Copies the path into a new zeroed node at the head, so the last directory pushed is the first
// one walked.
void push(struct walk_stack *stack, std::string path) {
    auto *node = static_cast<walk_node *>(zalloc_or_die(sizeof(walk_node)));
    node->path = strdup_or_die(path.c_str());
    node->next = stack->head;
    stack->head = node;
    stack->count++;
}

// walk_dir() with the observer of walk_tree_observed() (or none).
int walk_one(const char *dir_path, struct walk_stack *stack, walk_callback callback,
             walk_dir_observer observer, void *data) {
    // Relative to the working directory, which is the walk's root. A directory that has vanished
    // (ENOENT) fails with -1 without a message. A directory swapped for a link fails here instead
    // of being entered.
    UniqueFd fd(kqfs::open_dir_beneath(AT_FDCWD, dir_path));
    if (!fd.valid()) {
        if (errno == ENOENT) return -1;
        error_report(errno, "can't open directory '%s'", dir_path);
        return -1;
    }
    struct stat dir_st;
    // Status of the opened directory itself, through its descriptor.
    if (fstat(fd.get(), &dir_st) != 0) return -1;
    if (observer != nullptr) {
        int observed = observer(data, dir_path, fd.get(), &dir_st);
        // A non-zero observer result ends the walk before any entry is read. Because the observer
        // may rewrite dir_st, the marking below uses its version.
        if (observed != 0) return observed;
    }
    Dir dir = {fd.get(), dir_path, 0};
    struct stat link_st;
    // Only a set-user-ID directory can be marked. A link named "._kqlnk_." makes it linked, a
    // regular file makes it indexed, and anything else leaves the mark at 0.
    if ((dir_st.st_mode & S_ISUID) != 0 &&
        fstatat(fd.get(), DIRINDEX_LINK_FILE, &link_st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(link_st.st_mode)) dir.mark = WALK_IN_LINKED_DIR;
        if (S_ISREG(link_st.st_mode)) dir.mark = WALK_IN_INDEXED_DIR;
    }
    // The stream gets a duplicate descriptor with close-on-exec. fd stays in use for fstatat and
    // for reads by name.
    kqfs::DirStream stream(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!stream.valid()) {
        error_report(errno, "can't open directory '%s'", dir_path);
        return -1;
    }
    // The root's entries are bare names. Index entries of the root still get "./name", because
    // report_indexed joins with dir.path.
    bool is_root = strcmp(dir_path, ".") == 0;
    std::unordered_set<std::string> names;
    int result = 0;
    while (result == 0) {
        struct dirent *entry = stream.next();
        // A null entry with errno set counts as a read error and fails with -1. A null entry with
        // errno 0 ends the directory.
        if (entry == nullptr) {
            if (errno != 0) {
                error_report(errno, "can't open directory '%s'", dir_path);
                result = -1;
            }
            break;
        }
        const char *name = entry->d_name;
        // The index file itself is not reported in an indexed directory. Every other name is
        // remembered for report_indexed.
        if (dir.mark == WALK_IN_INDEXED_DIR) {
            if (strcmp(name, DIRINDEX_LINK_FILE) == 0) continue;
            names.insert(name);
        }
        std::string path = is_root ? std::string(name) : std::string(dir_path) + "/" + name;
        if (path.size() >= KQFS_PATH_MAX) {
            // Reported, and the walk fails: an entry left out could hold a
            // link that the caller must not miss.
            error_report(ENAMETOOLONG, "can't stat '%s/%s'", dir_path, name);
            result = -2;
            break;
        }
        struct stat st;
        // Status without following links. An entry that can't be stat'ed (for example, one removed
        // meanwhile) fails the walk with -2.
        if (fstatat(fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = -2;
            break;
        }
        result = report_entry(dir, name, path.c_str(), st, callback, data);
        // Only after the callback returned 0. A link to a directory is S_ISLNK and is never
        // pushed.
        if (result == 0 && S_ISDIR(st.st_mode)) push(stack, path);
    }
    if (result != 0) return result;
    // Index entries come after all real entries, and only when every real one returned 0.
    if (dir.mark == WALK_IN_INDEXED_DIR) return report_indexed(dir, names, callback, data);
    return 0;
}

// The walk of the directory `root_fd` (-1 when it could not be opened;
// errno tells why), named `root` in messages.
int walk_from(int root_fd, const char *root, walk_callback callback, walk_dir_observer observer,
              void *data) {
    if (root_fd < 0) {
        // errno still holds the reason the root's open failed.
        error_report(errno, "can't chdir to '%s'", root);
        return -1;
    }
    // Records the starting directory so that it can be restored whatever the walk's result.
    kqfs::WorkingDir start;
    if (!start.valid() || fchdir(root_fd) != 0) {
        error_report(errno, "can't chdir to '%s'", root);
        return -1;
    }
    struct walk_stack stack = {0, nullptr};
    int result = walk_one(".", &stack, callback, observer, data);
    // Pops newest first, which makes the walk depth first. The path is freed after walk_one, which
    // may push new nodes meanwhile.
    while (result == 0 && stack.head != nullptr) {
        struct walk_node *node = stack.head;
        stack.head = node->next;
        stack.count--;
        result = walk_one(node->path, &stack, callback, observer, data);
        free(node->path);
        free(node);
    }
    // Frees the nodes left when a non-zero result ended the loop early.
    walk_stack_clear(&stack);
    if (start.restore() != 0) {
        error_report(errno, "can't chdir to '%s'", start.path().c_str());
        // A failed return turns success into -2 but keeps an earlier non-zero result.
        if (result == 0) result = -2;
    }
    return result;
}

}  // namespace

int walk_dir(const char *dir_path, struct walk_stack *stack, walk_callback callback, void *data) {
    // The caller must already be in the walk's root, because dir_path is opened relative to the
    // working directory.
    return walk_one(dir_path, stack, callback, nullptr, data);
}

void walk_stack_clear(struct walk_stack *stack) {
    while (stack->head != nullptr) {
        struct walk_node *node = stack->head;
        stack->head = node->next;
        free(node->path);
        free(node);
    }
    // count is reset only after every node is freed.
    stack->count = 0;
}

int walk_tree(const char *root, walk_callback callback, void *data) {
    return walk_tree_observed(root, callback, nullptr, data);
}

int walk_tree_observed(const char *root, walk_callback callback, walk_dir_observer observer,
                       void *data) {
    // A plain open, so links in `root` itself are followed, unlike in walk_subtree_observed.
    UniqueFd root_fd(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return walk_from(root_fd.get(), root, callback, observer, data);
}

int walk_subtree_observed(int base_fd, const char *rel, walk_callback callback,
                          walk_dir_observer observer, void *data) {
    // Opened beneath base_fd without following links. A failure reaches walk_from as -1 with errno
    // set.
    UniqueFd root_fd(kqfs::open_dir_beneath(base_fd, rel));
    return walk_from(root_fd.get(), rel, callback, observer, data);
}
