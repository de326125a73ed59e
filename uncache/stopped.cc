// Restoring the cached files of a stopped container in its private area:
// the swap phase and the procedure (the copy phase is in stopped_copy.cc).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "support/fd.h"
#include "support/fileutil.h"
#include "support/host_paths.h"
#include "uncache/restore.h"
#include "uncache/stopped_copy.h"
#include "uncache/temp_file.h"

namespace {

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
    return kCachesReferencePrefix + record.name + file.cache_path;
}

// Whether the entry `name` of `dirfd` is the temporary file with the
// device and inode recorded.
bool is_temp(int dirfd, const std::string &name, dev_t dev, ino_t ino) {
    struct stat st;
    return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_dev == dev && st.st_ino == ino;
}

// Makes the further name `path` of a restored file a hard link to the
// restored first name: a recorded temporary link renamed over it.
// Failures are reported and skipped.
void link_other_name(const RestoreContext &ctx, int first_dir, const std::string &first_name,
                     const std::string &first, const std::string &path,
                     const std::string &recorded_temp, const struct stat &link_status,
                     const std::string &target) {
    std::string name, temp;
    const std::string dir_path = path.substr(0, path.rfind('/') + 1);
    UniqueFd dir(open_private_parent(ctx, path, &name));
    int err = 0;
    struct stat st;
    if (!dir.valid()) {
        err = errno;
    } else if (!same_link(dir.get(), name, link_status, target)) {
        err = ESTALE;
    } else if (fstatat(first_dir, first_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
    } else {
        int dirfd = dir.get();
        if (name_recorded(
                ctx, dir_path, name, recorded_temp, true, st,
                [first_dir, &first_name, dirfd](const std::string &n) {
                    return linkat(first_dir, first_name.c_str(), dirfd, n.c_str(), 0);
                },
                &temp) != 0) {
            err = errno;
        } else if (renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
            err = errno;
            if (unlinkat(dirfd, temp.c_str(), 0) == 0)
                ctx.temps->forget(below_root(ctx, dir_path + temp));
        } else {
            ctx.temps->forget(below_root(ctx, dir_path + temp));
        }
    }
    if (err != 0) {
        if (temp.empty()) ctx.temps->forget(below_root(ctx, dir_path + recorded_temp));
        report_path(path, err);
        fprintf(stderr, "Really BAD: unable to link %s to %s!\n", first.c_str(), path.c_str());
    }
}

// Swap phase of one copied file.  Returns 0 (state kFileRestored), or -1
// after the messages with the magic link still in place.
int swap_file(const RestoreContext &ctx, const CacheRecord &record, CachedFile *file) {
    const std::string &first = file->paths[0];
    const std::string target = link_target(record, *file);
    std::string name;
    UniqueFd dir(open_private_parent(ctx, first, &name));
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
        report_path(first, err);
        fprintf(stderr, "Really BAD: unable to rename %s to %s!\n", file->temp_path.c_str(),
                first.c_str());
        return -1;
    }
    ctx.temps->forget(below_root(ctx, file->temp_path));
    file->state = kFileRestored;
    for (size_t i = 1; i < file->paths.size(); i++) {
        link_other_name(ctx, dir.get(), name, first, file->paths[i], file->link_temps[i - 1],
                        file->link_status, target);
    }
    return 0;
}

// Removes the temporary copy of a file that was copied but not swapped in,
// if it is still the copy that was made.
void remove_copy(const RestoreContext &ctx, const CachedFile &file) {
    std::string name;
    UniqueFd dir(open_private_parent(ctx, file.temp_path, &name));
    int err = 0;
    if (!dir.valid()) {
        err = errno;
    } else if (!is_temp(dir.get(), name, file.temp_dev, file.temp_ino)) {
        err = ESTALE;
    } else if (unlinkat(dir.get(), name.c_str(), 0) != 0) {
        err = errno;
    }
    // Forgotten unless it may still be there: a name that is gone or holds
    // another file no longer has the copy.
    if (err == 0 || err == ENOENT || err == ESTALE)
        ctx.temps->forget(below_root(ctx, file.temp_path));
    if (err != 0) report_path(file.temp_path, err);
}

}  // namespace

int restore_stopped(const RestoreContext &ctx, CacheRecord *record) {
    bool failed = false;
    std::vector<PendingCopy> pending;
    for (CachedFile &file : record->files) {
        PendingCopy copy;
        if (copy_file(ctx, *record, &file, &copy) != 0) {
            failed = true;
            break;
        }
        if (copy.fd.valid()) pending.push_back(std::move(copy));
        if (pending.size() >= kNameBatch && name_copies(ctx, &pending) != 0) {
            failed = true;
            break;
        }
    }
    // Copies still without a name vanish when they are closed.
    if (!failed && !pending.empty() && name_copies(ctx, &pending) != 0) failed = true;
    pending.clear();
    if (!failed && record_link_temps(ctx, record) != 0) failed = true;
    if (!failed) {
        for (CachedFile &file : record->files) {
            if (swap_file(ctx, *record, &file) != 0) {
                failed = true;
                break;
            }
        }
    }
    if (failed) {
        fprintf(stderr, "Failed to detach from cache %s!\n", record->name.c_str());
        for (const CachedFile &file : record->files) {
            if (file.state == kFileCopied) remove_copy(ctx, file);
            if (file.state == kFileRestored) continue;
            // Temporary links that will not be made.
            for (size_t i = 1; i < file.paths.size() && i <= file.link_temps.size(); i++) {
                const std::string &path = file.paths[i];
                ctx.temps->forget(
                    below_root(ctx, path.substr(0, path.rfind('/') + 1) + file.link_temps[i - 1]));
            }
        }
    }
    if (ctx.temps->sync() != 0) report_path(ctx.temps->path(), errno);
    return failed ? 1 : 0;
}
