// Restoring the cached files of a stopped container in its private area.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/fd.h"
#include "support/fileutil.h"
#include "support/beneath.h"
#include "uncache/restore.h"
#include "uncache/temp_file.h"

namespace {

void report(const std::string &path, int err) {
    fprintf(stderr, "%s: %s\n", path.c_str(), strerror(err));
}

// Opens the directory holding the private-area path `path`; *name gets its
// last component.  Returns a descriptor or -1 with errno set.
int open_parent(const RestoreContext &ctx, const std::string &path, std::string *name) {
    std::string rel;
    if (relative_below(ctx.private_root, path, &rel) != 0) {
        errno = EXDEV;
        return -1;
    }
    return open_parent_beneath(ctx.root_fd, rel, name);
}

// True when the entry `name` of `dirfd` is still the magic link that was
// found: a symbolic link with the inode of `st` and the target `target`
// (an inode number alone may have been reused by a new file).
bool same_link(int dirfd, const std::string &name, const struct stat &st,
               const std::string &target) {
    struct stat now;
    if (fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(now.st_mode) ||
        now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        return false;
    }
    char buffer[kMaxPath];
    ssize_t length = readlinkat(dirfd, name.c_str(), buffer, sizeof buffer);
    return length >= 0 &&
           target.compare(0, std::string::npos, buffer, static_cast<size_t>(length)) == 0;
}

std::string link_target(const CacheRecord &record, const CachedFile &file) {
    return "////kqcaches/" + record.name + file.cache_path;
}

// Gives the open copy the owner, mode and times of its magic link.  A
// failure is reported under the link's name and does not stop the restore.
void set_attributes(int fd, const std::string &first, const struct stat &st) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        report(first, errno);
        fprintf(stderr, "Really BAD: unable to chown %s!\n", first.c_str());
    }
    if (fchmod(fd, st.st_mode & 07777) != 0) {
        report(first, errno);
        fprintf(stderr, "Really BAD: unable to chmod %s!\n", first.c_str());
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(fd, times) != 0) {
        report(first, errno);
        fprintf(stderr, "Really BAD: unable to utime %s!\n", first.c_str());
    }
}

// Copy phase of one file: a complete copy with the link's attributes next
// to the first name.  Returns 0 (state kFileCopied), or -1 after the
// messages, with no temporary file left.
int copy_file(const RestoreContext &ctx, const CacheRecord &record, CachedFile *file) {
    const std::string &first = file->paths[0];
    std::string name;
    UniqueFd dir(first.size() + kTempSuffixLength < kMaxPath ? open_parent(ctx, first, &name) : -1);
    if (!dir.valid()) {
        report(first, first.size() + kTempSuffixLength < kMaxPath ? errno : ENAMETOOLONG);
        fprintf(stderr, "Failed to create temporary name for %s. Aborting...\n", first.c_str());
        return -1;
    }
    std::string temp_name;
    UniqueFd out(create_temp_in(dir.get(), name, &temp_name));
    if (!out.valid()) {
        if (errno == EEXIST) {
            fprintf(stderr, "Failed to create temporary name for %s. Aborting...\n", first.c_str());
        } else {
            report(first + "XXXXXX", errno);
            fprintf(stderr,
                    "Failed to create regular file %s in Container %d\nPossible quota exceeded! "
                    "Aborting...\n",
                    (first + "XXXXXX").c_str(), ctx.ctid);
        }
        return -1;
    }
    std::string temp_path = first.substr(0, first.size() - name.size()) + temp_name;
    std::string source = record.dir + "/" + file->cache_path;
    UniqueFd in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid() || copy_content(in.get(), out.get(), file->size) != 0) {
        report(temp_path, errno);
        fprintf(stderr,
                "Failed to create regular file %s in Container %d\nPossible quota exceeded! "
                "Aborting...\n",
                temp_path.c_str(), ctx.ctid);
        unlinkat(dir.get(), temp_name.c_str(), 0);
        return -1;
    }
    set_attributes(out.get(), first, file->link_status);
    file->temp_path = temp_path;
    file->state = kFileCopied;
    return 0;
}

// Makes the further name `path` of a restored file a hard link to the
// restored first name.  Failures are reported and skipped.
void link_other_name(const RestoreContext &ctx, int first_dir, const std::string &first_name,
                     const std::string &first, const std::string &path,
                     const struct stat &link_status, const std::string &target) {
    std::string name, temp_name;
    UniqueFd dir(open_parent(ctx, path, &name));
    int err = 0;
    if (!dir.valid()) {
        err = errno;
    } else if (!same_link(dir.get(), name, link_status, target)) {
        err = ESTALE;
    } else if (link_temp_in(first_dir, first_name, dir.get(), name, &temp_name) != 0) {
        err = errno;
    } else if (renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) {
        err = errno;
        unlinkat(dir.get(), temp_name.c_str(), 0);
    }
    if (err != 0) {
        report(path, err);
        fprintf(stderr, "Really BAD: unable to link %s to %s!\n", first.c_str(), path.c_str());
    }
}

// Swap phase of one copied file.  Returns 0 (state kFileRestored), or -1
// after the messages with the magic link still in place.
int swap_file(const RestoreContext &ctx, const CacheRecord &record, CachedFile *file) {
    const std::string &first = file->paths[0];
    const std::string target = link_target(record, *file);
    std::string name;
    UniqueFd dir(open_parent(ctx, first, &name));
    int err = 0;
    if (!dir.valid()) {
        err = errno;
    } else if (!same_link(dir.get(), name, file->link_status, target)) {
        err = ESTALE;  // no longer the magic link that was found
    } else {
        std::string temp_name =
            file->temp_path.substr(file->temp_path.size() - name.size() - kTempSuffixLength);
        if (renameat(dir.get(), temp_name.c_str(), dir.get(), name.c_str()) != 0) err = errno;
    }
    if (err != 0) {
        report(first, err);
        fprintf(stderr, "Really BAD: unable to rename %s to %s!\n", file->temp_path.c_str(),
                first.c_str());
        return -1;
    }
    file->state = kFileRestored;
    for (size_t i = 1; i < file->paths.size(); i++) {
        link_other_name(ctx, dir.get(), name, first, file->paths[i], file->link_status, target);
    }
    return 0;
}

// Removes the temporary copy of a file that was copied but not swapped in.
void remove_copy(const RestoreContext &ctx, const CachedFile &file) {
    std::string name;
    UniqueFd dir(open_parent(ctx, file.temp_path, &name));
    if (!dir.valid() || unlinkat(dir.get(), name.c_str(), 0) != 0) report(file.temp_path, errno);
}

}  // namespace

int restore_stopped(const RestoreContext &ctx, CacheRecord *record) {
    bool failed = false;
    for (CachedFile &file : record->files) {
        if (copy_file(ctx, *record, &file) != 0) {
            failed = true;
            break;
        }
    }
    if (!failed) {
        for (CachedFile &file : record->files) {
            if (swap_file(ctx, *record, &file) != 0) {
                failed = true;
                break;
            }
        }
    }
    if (!failed) return 0;
    fprintf(stderr, "Failed to detach from cache %s!\n", record->name.c_str());
    for (const CachedFile &file : record->files) {
        if (file.state == kFileCopied) remove_copy(ctx, file);
    }
    return 1;
}
