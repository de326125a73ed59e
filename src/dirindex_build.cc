// Building the index of a directory from its entries.
//
// Directories, plain regular files and plain symbolic links become entries
// without a link; magic symlinks and shortcuts become entries with a link
// (the directory part of their reference) once their reference is checked
// against the area root; a device, FIFO or socket, or a name longer than
// 256 bytes, stops the build.  After the index is written, the magic
// entries it covers are removed, except those that differ from the file
// they name (attributes, hard links, attribute flags) and those that name
// directories.  (Attribute flags count when a user can set them: flags
// that only tell how the file system stores a file, as ext4's extents
// flag, do not.)  Entries whose reference can't be checked are left out of
// the index and left in place: the build never removes what the index does
// not cover.
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "src/dirindex.h"
#include "src/magic.h"
#include "src/relink.h"
#include "src/tree_entries.h"
#include "src/tree_ops.h"
#include "src/wrappers.h"
#include "support/fd.h"

namespace {

class Builder {
  public:
    Builder(int dirfd, const char *dir_text, const char *area_root, int options)
        : dirfd_(dirfd), dir_(dir_text), area_root_(area_root), options_(options) {}

    // Indexes the entry `name`; 0, or -1 when it stops the build.
    int add(const char *name);
    // Removes the entries of rl_info that are still the files indexed.
    void remove_covered();

  private:
    int add_magic(const char *name, const struct stat &st, const std::string &target, bool symlink);

    int dirfd_;
    const char *dir_;
    const char *area_root_;
    int options_;
    std::map<std::string, std::pair<dev_t, ino_t>> indexed_;  // names to remove
};

int Builder::add(const char *name) {
    size_t len = strlen(name);
    if (len > DIRINDEX_MAX_NAME) {
        error_report(0, "Too long name '%s/%s', fix it", dir_, name);
        return -1;
    }
    struct stat st;
    if (fstatat(dirfd_, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error_report(errno, "can't stat '%s/%s'", dir_, name);
        return -1;
    }
    uint32_t own_ino = static_cast<uint32_t>(st.st_ino * 2);
    if (S_ISDIR(st.st_mode)) {
        debug_at(4, "WARNING: directory %s\n", name);
        dirindex_add(4, own_ino, name, len, nullptr, 0);
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        std::string content;
        if ((st.st_mode & S_ISVTX) != 0 &&
            kqfs::read_small_file_at(dirfd_, name, KQFS_PATH_MAX, &content) == 0 &&
            is_magic_reference(content.c_str())) {
            return add_magic(name, st, content, false);
        }
        debug_at(4, "WARNING: regular file '%s'\n", name);
        dirindex_add(8, own_ino, name, len, nullptr, 0);
        return 0;
    }
    if (S_ISLNK(st.st_mode)) {
        std::string target;
        if (kqfs::read_link_at(dirfd_, name, &target) != 0) {
            error_report(errno, "can't stat '%s/%s'", dir_, name);
            return -1;
        }
        if (is_magic_reference(target.c_str())) return add_magic(name, st, target, true);
        debug_at(4, "WARNING: symlink %s -> %s\n", name, target.c_str());
        dirindex_add(10, own_ino, name, len, nullptr, 0);
        return 0;
    }
    debug_at(1, "Special file '%s/%s'\n", dir_, name);
    return -1;
}

int Builder::add_magic(const char *name, const struct stat &st, const std::string &target,
                       bool symlink) {
    // The link string is the reference's directory part; the entry is found
    // as link string + "/" + its own name.
    size_t slash = target.rfind('/');
    std::string link = slash == std::string::npos ? std::string() : target.substr(0, slash);
    std::string last = slash == std::string::npos ? std::string() : target.substr(slash + 1);
    std::string file = std::string(area_root_) + "/" + target.substr(KQFS_MAGIC_PREFIX_LEN);
    struct stat ref;
    if (!is_confined_reference(target.data(), target.size()) || link.size() <= 4 || last.empty() ||
        file.size() >= KQFS_PATH_MAX) {
        error_report(0, "magic link %s points to something wrong", name);
        return 0;
    }
    if (lstat(file.c_str(), &ref) != 0) {
        error_report(errno, "can't stat template '%s'", file.c_str());
        return 0;
    }
    if (!S_ISREG(ref.st_mode) && !S_ISLNK(ref.st_mode) && !S_ISDIR(ref.st_mode)) {
        error_report(0, "magic link %s points to something wrong", name);
        return 0;
    }
    if (last != name) {
        std::string alias =
            std::string(area_root_) + "/" + link.substr(KQFS_MAGIC_PREFIX_LEN) + "/" + name;
        struct stat other;
        if (alias.size() < KQFS_PATH_MAX && lstat(alias.c_str(), &other) == 0 &&
            other.st_dev == ref.st_dev && other.st_ino == ref.st_ino) {
            debug_at(2, "Warning: check hard link '%s/%s' -> '%s'\n", dir_, name, target.c_str());
        } else {
            debug_at(2, "Warning: name mistmatch on '%s/%s'\n", dir_, name);
            return 0;
        }
    }
    struct stat entry = st;
    if (symlink && (options_ & DIRINDEX_SHORTCUTS) != 0) {
        debug_at(4, "Substitute magic symlink '%s/%s' for shortcut\n", dir_, name);
        struct stat wanted = st;
        wanted.st_mode = S_IFREG | S_ISVTX | (ref.st_mode & 0777);
        if (write_shortcut(name, target.data(), target.size(), &wanted) != 0 ||
            fstatat(dirfd_, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            return -1;
        }
    }
    bool keep = false;
    if (!same_attributes(&entry, &ref)) {
        debug_at(2, "Warning: file attributes mistmatch on '%s/%s'\n", dir_, name);
        keep = true;
    }
    if (!S_ISDIR(entry.st_mode) && entry.st_nlink > 1) {
        debug_at(2, "Warning: hard-linked file '%s/%s'\n", dir_, name);
        keep = true;
    }
    long flags = 0;
    if (S_ISREG(entry.st_mode) && get_fs_flags(name, &flags) == 0 &&
        (flags & FS_FL_USER_MODIFIABLE) != 0) {
        debug_at(2, "ext attributes '%s/%s'\n", dir_, name);
        keep = true;
    }
    dirindex_add(static_cast<uint8_t>((ref.st_mode & S_IFMT) >> 12),
                 static_cast<uint32_t>(ref.st_ino * 2 + 1), name, strlen(name), link.data(),
                 link.size());
    if (!keep && !S_ISDIR(ref.st_mode)) {
        dirindex_remove_later(name);
        indexed_[name] = {entry.st_dev, entry.st_ino};
    }
    return 0;
}

void Builder::remove_covered() {
    for (struct dirindex_name *n = rl_info; n != nullptr; n = n->next) {
        struct stat now;
        auto found = indexed_.find(n->name);
        // An entry replaced since it was indexed is not what the index covers.
        if (found == indexed_.end() || fstatat(dirfd_, n->name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            now.st_dev != found->second.first || now.st_ino != found->second.second ||
            unlinkat(dirfd_, n->name, 0) != 0) {
            error_report(errno, "can't remove '%s/%s'", dir_, n->name);
        }
    }
}

// The names of the directory's entries but those never indexed; read
// before anything changes in the directory.
int read_names(int dirfd, const char *index_name, std::vector<std::string> *names) {
    kqfs::DirStream dir(kqfs::open_dir_beneath(dirfd, "."));
    if (!dir.valid()) return -1;
    while (struct dirent *entry = dir.next()) {
        std::string name = entry->d_name;
        if (name == ".kqpkgref" || name == DIRINDEX_LINK_FILE || name == index_name) continue;
        names->push_back(name);
    }
    return errno == 0 ? 0 : -1;
}

}  // namespace

int dirindex_build(const char *directory, const char *index_name, const char *area_root,
                   int options) {
    dirindex_reset();
    snprintf(current_path, sizeof current_path, "%s", directory);
    kqfs::WorkingDir cwd;
    UniqueFd dir(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> names;
    if (!dir.valid() || !cwd.valid() || fchdir(dir.get()) != 0 ||
        read_names(dir.get(), index_name, &names) != 0) {
        error_report(errno, "can't open directory '%s'", directory);
        return -1;
    }
    Builder builder(dir.get(), directory, area_root, options);
    int result = 0;
    for (const std::string &name : names) {
        if (builder.add(name.c_str()) != 0) {
            result = -1;
            break;
        }
    }
    if (result == 0) {
        dirindex_hash();
        if (dirindex_write_file_at(dir.get(), index_name, 0644) != 0) {
            error_report(errno, "can't open '%s'", index_name);
            result = -1;
        }
    }
    if (result == 0) {
        builder.remove_covered();
        struct stat st;
        if (fstat(dir.get(), &st) != 0) {
            error_report(errno, "can't stat '%s'", directory);
            result = -1;
        } else if (fchmod(dir.get(), (st.st_mode & 07777) | S_ISUID) != 0) {
            error_report(errno, "can't chmod '%s'", directory);
            result = -1;
        }
    }
    dirindex_reset();
    if (cwd.restore() != 0) error_report(errno, "can't chdir to '%s'", cwd.path().c_str());
    return result;
}
