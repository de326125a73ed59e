/*
 * Provides small file-tree operations on the private area named by the exported priv_dir.
 * Directory walks go through descriptors: make_dirs_beneath and open_dir_beneath reach or build
 * directories beneath an open area descriptor. remove_entry and remove_below recurse into each
 * other to empty a tree depth first, so removal never follows a link below its top. Moves rename
 * by name between directory descriptors; their from and to texts serve only messages.
 */
#include "src/tree_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "src/path.h"
#include "src/tree_entries.h"
#include "support/fd.h"
#include "support/host_paths.h"

char *priv_dir = nullptr;

namespace {

// Splits `path` into its directory part and last component.
void split_last(const std::string &path, std::string *dir, std::string *last) {
    // Trailing slashes are dropped first: "x/y/" gives dir "x" and last "y", and "y" alone gives
    // an empty dir.
    size_t end = path.find_last_not_of('/');
    std::string trimmed = end == std::string::npos ? std::string() : path.substr(0, end + 1);
    size_t slash = trimmed.rfind('/');
    *dir = slash == std::string::npos ? std::string() : trimmed.substr(0, slash);
    *last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool plain_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Opens (making what is missing, mode 0755) the directory `rel` below
// `basefd`, never following a link.
int make_dirs_beneath(int basefd, const std::string &rel) {
    // Starting from a fresh descriptor of "." means the returned descriptor is never basefd
    // itself, even when rel names no component.
    UniqueFd dir(kqfs::open_dir_beneath(basefd, "."));
    size_t i = 0;
    while (dir.valid() && i < rel.size()) {
        size_t end = rel.find('/', i);
        if (end == std::string::npos) end = rel.size();
        std::string name = rel.substr(i, end - i);
        i = end + 1;
        if (name.empty() || name == ".") continue;
        // EEXIST is accepted so existing directories are reused; the open that follows must still
        // succeed for the walk to go on.
        if (mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        dir.reset(kqfs::open_dir_beneath(dir.get(), name.c_str()));
    }
    return dir.release();
}

int compare_open(int fd1, int fd2) {
    char a[1024], b[1024];
    while (true) {
        ssize_t n1 = read(fd1, a, sizeof a);
        ssize_t n2 = read(fd2, b, sizeof b);
        if (n1 < 0 || n2 < 0) return -1;
        // Short reads of regular files happen only at their end.
        if (n1 != n2 || memcmp(a, b, static_cast<size_t>(n1)) != 0) return 1;
        if (n1 == 0) return 0;
    }
}

int remove_below(int dirfd, const std::string &path);

// Removes the entry `name` of `dirfd` (its path is `path`).
int remove_entry(int dirfd, const char *name, const std::string &path) {
    struct stat st;
    // Status is taken without following, so a symbolic link is unlinked itself and never treated
    // as the directory it points to.
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fprintf(stderr, "lstat(\"%s\") error: %s", path.c_str(), strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlinkat(dirfd, name, 0) != 0) {
            fprintf(stderr, "unlink(\"%s\") error: %s", path.c_str(), strerror(errno));
            return -1;
        }
        return 0;
    }
    int sub = kqfs::open_dir_beneath(dirfd, name);
    if (sub < 0) {
        fprintf(stderr, "opendir(\"%s\") error: %s", path.c_str(), strerror(errno));
        return -1;
    }
    // The subdirectory is emptied through its own descriptor before its name is removed from the
    // parent, since rmdir needs an empty directory.
    if (remove_below(sub, path) != 0) return -1;
    if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
        fprintf(stderr, "rmdir(\"%s\") error: %s", path.c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// Removes everything in the directory `fd` (taken over), whose path is
// `path`.
int remove_below(int fd, const std::string &path) {
    kqfs::DirStream dir(fd);
    if (!dir.valid()) {
        fprintf(stderr, "opendir(\"%s\") error: %s", path.c_str(), strerror(errno));
        return -1;
    }
    while (true) {
        struct dirent *entry = dir.next();
        if (entry == nullptr) {
            // A null entry with errno 0 marks the end of the directory; any other errno is a read
            // failure.
            if (errno == 0) return 0;
            fprintf(stderr, "readdir(\"%s\") error: %s", path.c_str(), strerror(errno));
            return -1;
        }
        // Removing the entry just read leaves the others to be read once.
        if (remove_entry(dir.fd(), entry->d_name, path + "/" + entry->d_name) != 0) return -1;
    }
}

}  // namespace

bool same_attributes(const struct stat *a, const struct stat *b) {
    // 0xFFF covers the set-id, sticky and permission bits; clearing S_ISVTX makes modes 01755 and
    // 0755 compare equal.
    constexpr mode_t kBits = 0xFFF & ~static_cast<mode_t>(S_ISVTX);
    return a->st_uid == b->st_uid && a->st_gid == b->st_gid &&
           (a->st_mode & kBits) == (b->st_mode & kBits);
}

int compare_files(const char *name1, const char *name2) {
    KQFS_ASSERT(name1 && name2);
    UniqueFd fd1(open(name1, O_RDONLY | O_CLOEXEC));
    UniqueFd fd2(open(name2, O_RDONLY | O_CLOEXEC));
    if (!fd1.valid() || !fd2.valid()) return -1;
    return compare_open(fd1.get(), fd2.get());
}

int move_item_to_lost(const char *name, const char *type_path) {
    KQFS_ASSERT(name && type_path);
    // For name "f" and type_path "x/y", rel is "x/y/f": the source directory is priv_dir/x/y, the
    // destination is priv_dir/lost_files/x/y, and the renamed name is "f".
    std::string rel = std::string(type_path) + "/" + name;
    std::string from = std::string(priv_dir != nullptr ? priv_dir : "") + "/" + rel;
    std::string to = std::string(priv_dir != nullptr ? priv_dir : "") + "/lost_files/" + rel;
    std::string dir, last;
    split_last(rel, &dir, &last);
    UniqueFd area(priv_dir != nullptr ? open(priv_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!area.valid() || !plain_name(last) || to.size() >= KQFS_PATH_MAX) {
        error_report(area.valid() ? EINVAL : errno, "can't move '%s' to '%s'", from.c_str(),
                     to.c_str());
        return -1;
    }
    UniqueFd src(kqfs::open_dir_beneath(area.get(), dir.c_str()));
    // Destination directories are made only once the source directory has been reached, and both
    // descriptors come from the same area.
    UniqueFd dst(src.valid() ? make_dirs_beneath(area.get(), "lost_files/" + dir) : -1);
    if (!dst.valid() || renameat(src.get(), last.c_str(), dst.get(), last.c_str()) != 0) {
        error_report(errno, "can't move '%s' to '%s'", from.c_str(), to.c_str());
        return -1;
    }
    return 0;
}

void move_within_root(const char *path, const char *from_name) {
    std::string dir, last;
    split_last(path, &dir, &last);
    // Leading slashes are stripped, so path "/etc/foo" with from_name "foo.tmp" renames
    // root/etc/foo.tmp to root/etc/foo.
    size_t first = dir.find_first_not_of('/');  // below priv_dir/root
    dir.erase(0, first == std::string::npos ? dir.size() : first);
    std::string root = std::string(priv_dir != nullptr ? priv_dir : "") + "/root";
    std::string prefix = dir.empty() ? root : root + "/" + dir;
    std::string from = prefix + "/" + from_name;
    std::string to = prefix + "/" + last;
    debug_at(4, "move '%s' to '%s'\n", from.c_str(), to.c_str());
    if (!plain_name(last) || !plain_name(from_name)) {
        error(1, EINVAL, "can't move '%s' to '%s'", from.c_str(), to.c_str());
    }
    UniqueFd top(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd parent(top.valid() ? kqfs::open_dir_beneath(top.get(), dir.c_str()) : -1);
    if (!parent.valid() || renameat(parent.get(), from_name, parent.get(), last.c_str()) != 0) {
        error(1, errno, "can't move '%s' to '%s'", from.c_str(), to.c_str());
    }
}

int make_missing_dirs(const char *path, size_t skip) {
    std::string p = path;
    // Each prefix ending before a slash at index skip or later is made, and index 0 is skipped so
    // "/" is never tried: "/a/b/c" makes "/a" and "/a/b" but not "/a/b/c".
    for (size_t i = skip; i < p.size(); i++) {
        if (p[i] != '/' || i == 0) continue;
        std::string prefix = p.substr(0, i);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return 0;
}

int remove_dir_tree(const char *path) {
    // O_NOFOLLOW makes a top that is a symbolic link fail here with the opendir message;
    // remove_below then takes over the descriptor.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "opendir(\"%s\") error: %s", path, strerror(errno));
        return -1;
    }
    if (remove_below(fd, path) != 0) return -1;
    if (rmdir(path) != 0) {
        fprintf(stderr, "rmdir(\"%s\") error: %s", path, strerror(errno));
        return -1;
    }
    return 0;
}

int verify_area(int ctid) {
    char command[64];
    snprintf(command, sizeof command, "%s verify area %i", kPkgCommand, ctid);
    debug_at(4, "executing '%s'\n", command);
    // The value is system()'s wait status, not the tool's exit code itself.
    return system(command);
}
