/*
 * Handles single entries of a tree clone, either copying one source entry into the destination
 * directory or rewriting one source entry in place. Regular files become hard links. Shortcuts
 * (sticky regular files) and magic symlinks starting with the cache reference prefix get the
 * source UUID replaced when both UUIDs are set, and an indexed directory's link file goes through
 * dirindex_copy_at. A shared CloneLinks map records made entries of multi-link source files so
 * that later names link to them.
 */
#include "src/clone_entry.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "src/clone.h"
#include "src/diag.h"
#include "src/dirindex.h"
#include "src/magic.h"
#include "src/relink.h"
#include "src/tree_entries.h"
#include "src/wrappers.h"
#include "support/fd.h"
#include "support/tempfile.h"

namespace {

bool rewriting() { return clone_src_uuid != nullptr && clone_dst_uuid != nullptr; }

// The target as the destination container is to see it: 1 and *out when a
// cache link of the source container was moved, else 0.
int relink_target(const std::string &target, std::string *out) {
    if (!rewriting() ||
        target.compare(0, strlen(kCacheReferencePrefix), kCacheReferencePrefix) != 0) {
        return 0;
    }
    debug_at(4, "cache link '%s'\n", target.c_str());
    // A failed rewrite is reported and returns 0, so the caller keeps the original target instead
    // of stopping.
    if (relink_cache_reference(target, clone_src_uuid, clone_dst_uuid, out) != 1) {
        error_report(0, "Failed to correct link '%s'", target.c_str());
        return 0;
    }
    debug_at(4, "changed to cache link '%s'\n", out->c_str());
    return 1;
}

// The magic reference held by the entry, or "" when it holds none.
std::string reference_of(int dirfd, const char *name, const struct stat &st) {
    std::string text;
    // Only symlinks and sticky regular files can hold a reference; a read failure, or text that
    // is_magic_reference rejects, yields "", which callers treat as no reference.
    if (S_ISLNK(st.st_mode)) {
        if (kqfs::read_link_at(dirfd, name, &text) != 0) text.clear();
    } else if (S_ISREG(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
        if (kqfs::read_small_file_at(dirfd, name, 4096, &text) != 0) text.clear();
    }
    return is_magic_reference(text.c_str()) ? text : std::string();
}

// Writes the shortcut content into the open new file `fd` and gives it the
// owner, mode and times of `st`; the warnings name `text`/`name`.
int fill_shortcut(int fd, const std::string &content, const struct stat &st, const char *text,
                  const char *name) {
    // Times are captured first and futimens comes last, since the write would otherwise move them;
    // chmod follows chown so that set-ID bits cleared by the owner change are set again.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    const char *failure = nullptr;
    if (write_all(fd, content) != 0) {
        failure = "Can't write shortcut";
    } else if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        failure = "Error chown";
    } else if (fchmod(fd, st.st_mode & 07777) != 0) {
        failure = "Error chmod";
    } else if (futimens(fd, times) != 0) {
        failure = "Error utime";
    }
    if (failure == nullptr) return 0;
    int saved = errno;
    error_report(saved, "%s '%s/%s'", failure, text, name);
    errno = saved;
    return -1;
}

// An entry made earlier for another name of the same source file: links
// `name` of `dirfd` to it.  1 when linked, 0 when there is none, -1.
int link_known(const CloneRoots &roots, int dirfd, const char *name, const std::string &dst_text,
               const struct stat &st, const CloneLinks &links) {
    auto found = links.find({st.st_dev, st.st_ino});
    if (found == links.end()) return 0;
    debug_at(4, "Making hardlink '%s/%s' to '%s'\n", dst_text.c_str(), name, found->second.c_str());
    // The remembered path is relative to the destination root, so it is resolved from
    // roots.dst_fd, which in place is the source root.
    if (linkat(roots.dst_fd, found->second.c_str(), dirfd, name, 0) != 0) {
        error_report(errno, "Can't link %s/%s to %s", dst_text.c_str(), name,
                     found->second.c_str());
        return -1;
    }
    return 1;
}

void remember(const CloneDir &dir, const char *name, const struct stat &st, CloneLinks *links) {
    // Directories and single-link files are never looked up again, so only files with at least two
    // names are recorded, keyed by the source's device and inode.
    if (S_ISDIR(st.st_mode) || st.st_nlink < 2) return;
    links->emplace(std::make_pair(st.st_dev, st.st_ino),
                   dir.rel.empty() ? name : dir.rel + "/" + name);
}

}  // namespace

int clone_attributes(int src_fd, const char *src_name, const char *dest, const struct stat &st) {
    if (restore_attributes(dest, &st) != 0) return -1;
    // Attribute flags are copied only for regular files and directories; other types stop after
    // owner, mode and times.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return 0;
    // The source's flags are read through its directory's descriptor.
    char source[64 + 256];
    // The source is named through its directory descriptor under /proc/self/fd, not by a path from
    // the root; 64 bytes cover the prefix and number, 256 a file name.
    snprintf(source, sizeof source, "/proc/self/fd/%d/%s", src_fd, src_name);
    // Only the flags a user can set: the others tell how the source's file
    // system stores the file.
    long flags = 0;
    // A source with no user-settable flag returns here, leaving the destination's flags untouched;
    // otherwise the destination's other flag bits are kept and only the user-settable ones
    // replaced.
    if (get_fs_flags(source, &flags) != 0 || (flags & FS_FL_USER_MODIFIABLE) == 0) return 0;
    long current = 0;
    if (get_fs_flags(dest, &current) != 0) current = 0;
    return set_fs_flags(dest, (current & ~static_cast<long>(FS_FL_USER_MODIFIABLE)) |
                                  (flags & FS_FL_USER_MODIFIABLE));
}

int clone_entry(const CloneRoots &roots, const CloneDir &dir, const char *name,
                const struct stat &st, CloneLinks *links) {
    // A later name of a source file already made in the destination becomes a link to that entry,
    // so hard-link groups survive the copy.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
        int known = link_known(roots, dir.dst_fd, name, dir.dst_text, st, *links);
        if (known != 0) return known < 0 ? -1 : 0;
    }
    std::string reference = reference_of(dir.src_fd, name, st);
    std::string changed;
    bool relinked = !reference.empty() && relink_target(reference, &changed) == 1;
    // A shortcut whose reference moved is written anew, since a hard link would share the old text
    // with the source.
    if (S_ISREG(st.st_mode) && relinked) {
        UniqueFd fd(
            openat(dir.dst_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            error_report(errno, "Can't create shortcut '%s/%s'", dir.dst_text.c_str(), name);
            return -1;
        }
        if (fill_shortcut(fd.get(), changed, st, dir.dst_text.c_str(), name) != 0) return -1;
    } else if (S_ISREG(st.st_mode) && dir.indexed && strcmp(name, DIRINDEX_LINK_FILE) == 0) {
        if (dirindex_copy_at(dir.src_fd, name, dir.dst_fd, name, clone_src_uuid, clone_dst_uuid,
                             dir.src_text.c_str()) != 0 ||
            clone_attributes(dir.src_fd, name, name, st) != 0) {
            return -1;
        }
    } else if (S_ISREG(st.st_mode)) {
        debug_at(4, "Making hardlink '%s/%s' to '%s/%s'\n", dir.dst_text.c_str(), name,
                 dir.src_text.c_str(), name);
        if (linkat(dir.src_fd, name, dir.dst_fd, name, 0) != 0) {
            error_report(errno, "Can't link %s/%s to %s/%s", dir.src_text.c_str(), name,
                         dir.dst_text.c_str(), name);
            return -1;
        }
        // Returning before remember() keeps plain hard-linked files out of the map; their other
        // names link to the source file directly.
        return 0;  // the same file: nothing more to copy
    } else if (S_ISDIR(st.st_mode)) {
        struct stat existing;
        // Made with 0700 and given its final mode only when process_dir finishes it; an existing
        // directory is accepted, but anything else at the name fails.
        if (mkdirat(dir.dst_fd, name, 0700) != 0 &&
            (errno != EEXIST || fstatat(dir.dst_fd, name, &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
             !S_ISDIR(existing.st_mode))) {
            error_report(errno, "Can't make directory %s/%s", dir.dst_text.c_str(), name);
            return -1;
        }
        return 0;
    } else if (S_ISLNK(st.st_mode)) {
        std::string target;
        if (kqfs::read_link_at(dir.src_fd, name, &target) != 0 ||
            symlinkat(relinked ? changed.c_str() : target.c_str(), dir.dst_fd, name) != 0 ||
            restore_attributes(name, &st) != 0) {
            return -1;
        }
    } else if (mknodat(dir.dst_fd, name, st.st_mode & (S_IFMT | 07777), st.st_rdev) != 0 ||
               restore_attributes(name, &st) != 0) {
        return -1;
    }
    remember(dir, name, st, links);
    return 0;
}

int relink_entry_in_place(const CloneRoots &roots, const CloneDir &dir, const char *name,
                          const struct stat &st, CloneLinks *links) {
    if (!rewriting()) return 0;
    std::string temp;
    int known = 0;
    bool is_index = S_ISREG(st.st_mode) && dir.indexed && strcmp(name, DIRINDEX_LINK_FILE) == 0;
    std::string reference = is_index ? std::string() : reference_of(dir.src_fd, name, st);
    std::string changed;
    if (links->count({st.st_dev, st.st_ino}) != 0) {
        // Another name of a file already re-written: link this one to it.
        temp = unique_temp_name(std::string(name) + ".");
        // (Its link count has dropped with the first re-write.)
        known = link_known(roots, dir.src_fd, temp.c_str(), dir.src_text, st, *links);
        if (known < 0) return -1;
    } else if (is_index) {
        temp = unique_temp_name(std::string(name) + ".");
        if (dirindex_copy_at(dir.src_fd, name, dir.src_fd, temp.c_str(), clone_src_uuid,
                             clone_dst_uuid, dir.src_text.c_str()) != 0 ||
            clone_attributes(dir.src_fd, name, temp.c_str(), st) != 0) {
            debug_at(1, "Error during dirindex clone '%s/%s'\n", dir.src_text.c_str(), name);
            unlinkat(dir.src_fd, temp.c_str(), 0);
            return -1;
        }
        debug_at(4, "Dirindex cloned '%s/%s'\n", dir.src_text.c_str(), name);
    } else if (reference.empty() || relink_target(reference, &changed) != 1) {
        return 0;
    } else if (S_ISREG(st.st_mode)) {
        // As in the other branches, the replacement is built under a temporary name beside the
        // entry, so a failure leaves the original in place and the temporary removed.
        UniqueFd fd(create_temp_beside(dir.src_fd, std::string(name) + ".", 0600, &temp));
        if (!fd.valid()) {
            error_report(errno, "Can't create shortcut '%s/%s'", dir.src_text.c_str(), name);
            return -1;
        }
        if (fill_shortcut(fd.get(), changed, st, dir.src_text.c_str(), name) != 0) {
            unlinkat(dir.src_fd, temp.c_str(), 0);
            return -1;
        }
    } else {
        temp = unique_temp_name(std::string(name) + ".");
        if (symlinkat(changed.c_str(), dir.src_fd, temp.c_str()) != 0) return -1;
        if (restore_attributes(temp.c_str(), &st) != 0) {
            unlinkat(dir.src_fd, temp.c_str(), 0);
            return -1;
        }
    }
    // renameat replaces the entry in one step, so the name never goes missing; on failure the
    // temporary is removed and errno kept.
    if (renameat(dir.src_fd, temp.c_str(), dir.src_fd, name) != 0) {
        int saved = errno;
        unlinkat(dir.src_fd, temp.c_str(), 0);
        errno = saved;
        return -1;
    }
    // The source's old device and inode are recorded, so the file's other names met later are
    // linked to the new entry; a name linked that way is not recorded again.
    if (known == 0) remember(dir, name, st, links);
    return 0;
}
