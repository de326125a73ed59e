/*
 * Walks a source tree directory by directory and hands each entry to clone_entry, or to
 * relink_entry_in_place in an in-place run. clone_tree checks the UUID settings, saves the working
 * directory, opens the source root and makes and opens the destination root, then runs a Cloner
 * and returns to the saved directory. The Cloner keeps a stack of paths relative to the roots,
 * starting with "" for the roots themselves. One CloneLinks map is shared by the whole walk, so
 * files with several names are found again across directories.
 */
#include "src/clone.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/clone_entry.h"
#include "src/diag.h"
#include "src/path.h"
#include "src/tree_entries.h"
#include "src/tree_ops.h"
#include "support/fd.h"

int clone_mode = 0;
const char *clone_src_uuid = nullptr;
const char *clone_dst_uuid = nullptr;

namespace {

// The names of a directory, read before anything in it changes.
void read_names(int dirfd, const std::string &text, std::vector<std::string> *names) {
    // Names are collected before any entry is handled, so entries made or renamed in the same
    // directory during an in-place run are not met again while reading.
    kqfs::DirStream dir(kqfs::open_dir_beneath(dirfd, "."));
    if (!dir.valid()) error(1, errno, "Kqfsclone: opendir '%s'", text.c_str());
    while (struct dirent *entry = dir.next()) names->push_back(entry->d_name);
    // An errno still nonzero after the loop is taken as a failed read rather than the end of the
    // directory.
    if (errno != 0) error(1, errno, "Kqfsclone: opendir '%s'", text.c_str());
}

class Cloner {
  public:
    Cloner(CloneRoots roots, bool in_place) : roots_(std::move(roots)), in_place_(in_place) {}

    void run() {
        std::vector<std::string> stack = {""};
        while (!stack.empty()) {
            std::string rel = stack.back();
            stack.pop_back();
            process_dir(rel, &stack);
        }
    }

  private:
    void process_dir(const std::string &rel, std::vector<std::string> *stack);

    CloneRoots roots_;
    bool in_place_;
    CloneLinks links_;
};

void Cloner::process_dir(const std::string &rel, std::vector<std::string> *stack) {
    CloneDir dir;
    dir.rel = rel;
    dir.src_text = rel.empty() ? roots_.src_text : roots_.src_text + "/" + rel;
    dir.dst_text = rel.empty() ? roots_.dst_text : roots_.dst_text + "/" + rel;
    UniqueFd src(kqfs::open_dir_beneath(roots_.src_fd, rel.c_str()));
    if (!src.valid()) error(1, errno, "Can't open dir '%s'", dir.src_text.c_str());
    UniqueFd dst(in_place_ ? -1 : kqfs::open_dir_beneath(roots_.dst_fd, rel.c_str()));
    if (!in_place_ && !dst.valid()) error(1, errno, "Can't open dir '%s'", dir.dst_text.c_str());
    dir.src_fd = src.get();
    // In place there is no second tree: entries are rewritten in the source directory itself.
    dir.dst_fd = in_place_ ? src.get() : dst.get();
    // Entries are created by name in the working directory as well (the
    // attribute wrappers take paths).
    if (fchdir(dir.dst_fd) != 0)
        error(1, errno, "Kqfsclone: can't chdir '%s'", dir.dst_text.c_str());
    struct stat dir_st, link_st;
    if (fstat(dir.src_fd, &dir_st) != 0)
        error(1, errno, "Can't open dir '%s'", dir.src_text.c_str());
    // A directory counts as indexed only with its set-user-ID bit and a regular, not symlinked,
    // "._kqlnk_." entry; only then does the entry code treat the index file specially.
    dir.indexed = (dir_st.st_mode & S_ISUID) != 0 &&
                  fstatat(dir.src_fd, "._kqlnk_.", &link_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISREG(link_st.st_mode);

    std::vector<std::string> names;
    read_names(dir.src_fd, dir.src_text, &names);
    for (const std::string &name : names) {
        if ((clone_mode & CLONE_SKIP_LCK) != 0 && name == ".lck") continue;
        struct stat st;
        if (fstatat(dir.src_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            error(1, errno, "Error during processing '%s/%s'", dir.src_text.c_str(), name.c_str());
        }
        // Skipping the destination root's own device and inode keeps a destination nested in the
        // source from being copied into itself without end; in place both identities stay 0.
        if (S_ISDIR(st.st_mode) && st.st_dev == roots_.dst_dev && st.st_ino == roots_.dst_ino) {
            continue;  // the destination itself, inside the source
        }
        std::string child = rel.empty() ? name : rel + "/" + name;
        // Each root path, a slash and the relative path must stay below KQFS_PATH_MAX; a
        // 30-character root with a 20-character child needs 51.
        if (S_ISDIR(st.st_mode) && (roots_.src_text.size() + child.size() + 1 >= KQFS_PATH_MAX ||
                                    roots_.dst_text.size() + child.size() + 1 >= KQFS_PATH_MAX)) {
            errno = ENAMETOOLONG;
            error(1, errno, "Error during processing '%s/%s'", dir.src_text.c_str(), name.c_str());
        }
        int result = in_place_ ? relink_entry_in_place(roots_, dir, name.c_str(), st, &links_)
                               : clone_entry(roots_, dir, name.c_str(), st, &links_);
        if (result != 0) {
            error(1, errno, "Error during processing '%s/%s'", dir.src_text.c_str(), name.c_str());
        }
        // A directory is pushed only after its entry was made, so the destination directory exists
        // when it is popped and opened.
        if (S_ISDIR(st.st_mode)) {
            debug_at(4, "Push dir %s\n", child.c_str());
            stack->push_back(child);
        }
    }
    // The directory's own attributes come after all its entries were created, so its final mode
    // and times are not disturbed by those creations.
    if (!in_place_ && clone_attributes(dir.src_fd, ".", ".", dir_st) != 0) {
        error(1, errno, "Error during processing '%s/%s'", dir.src_text.c_str(), ".");
    }
    debug_at(4, "Copy dir end :%s:\n", dir.src_text.c_str());
}

}  // namespace

int clone_tree(const char *source, const char *destination) {
    if (clone_src_uuid != nullptr && clone_dst_uuid != nullptr &&
        strlen(clone_src_uuid) != strlen(clone_dst_uuid)) {
        error_report(0, "Source and destination UUID length are not equal");
        return -1;
    }
    // CLONE_FORCE_COPY overrides CLONE_IN_PLACE; in place the destination text and descriptor are
    // the source's.
    bool in_place = (clone_mode & CLONE_IN_PLACE) != 0 && (clone_mode & CLONE_FORCE_COPY) == 0;
    // process_dir changes the working directory, so the caller's is saved here and restored at the
    // end.
    kqfs::WorkingDir cwd;
    if (!cwd.valid()) {
        error_report(errno, "kqfsclone: can't getcwd");
        return -1;
    }
    CloneRoots roots;
    roots.src_text = source;
    roots.dst_text = in_place ? source : destination;
    UniqueFd src(open(source, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!src.valid()) {
        error_report(errno, "Kqfsclone: can't chdir '%s'", source);
        return -1;
    }
    UniqueFd dst;
    if (!in_place) {
        std::string made = std::string(destination) + "/";
        if (made.size() >= KQFS_PATH_MAX || make_missing_dirs(made.c_str(), 0) != 0) {
            error_report(errno, "Can't make directory %s", destination);
            return -1;
        }
        dst.reset(open(destination, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (!dst.valid() || fstat(dst.get(), &st) != 0) {
            error_report(errno, "Kqfsclone: can't chdir '%s'", destination);
            return -1;
        }
        roots.dst_dev = st.st_dev;
        roots.dst_ino = st.st_ino;
    }
    roots.src_fd = src.get();
    roots.dst_fd = in_place ? src.get() : dst.get();
    debug_at(4, "Start copy '%s' to '%s'\n", roots.src_text.c_str(), roots.dst_text.c_str());
    Cloner(roots, in_place).run();
    if (cwd.restore() != 0) error_report(errno, "Kqfsclone: can't chdir '%s'", cwd.path().c_str());
    return 0;
}
