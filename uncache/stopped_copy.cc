// The copy phase of the restore of a stopped container.
#include "uncache/stopped_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/beneath.h"
#include "support/fd.h"
#include "uncache/temp_file.h"

namespace {

// Gives the open copy the owner, mode and times of its magic link.  A
// failure is reported under the link's name and does not stop the restore.
void set_attributes(int fd, const std::string &first, const struct stat &st) {
    // Owner is set before mode because a change of owner may clear set-id bits. The fchmod that
    // follows sets them again.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        report_path(first, errno);
        fprintf(stderr, "Really BAD: unable to chown %s!\n", first.c_str());
    }
    // The mask keeps the permission, set-id and sticky bits of the link's status and drops its
    // file-type bits.
    if (fchmod(fd, st.st_mode & 07777) != 0) {
        report_path(first, errno);
        fprintf(stderr, "Really BAD: unable to chmod %s!\n", first.c_str());
    }
    // futimens takes access time first, then modification time.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(fd, times) != 0) {
        report_path(first, errno);
        fprintf(stderr, "Really BAD: unable to utime %s!\n", first.c_str());
    }
}

void report_temp_name(const std::string &first) {
    fprintf(stderr, "Failed to create temporary name for %s. Aborting...\n", first.c_str());
}

void report_no_space(const RestoreContext &ctx, const std::string &temp_path, int err) {
    report_path(temp_path, err);
    fprintf(stderr,
            "Failed to create regular file %s in Container %d\nPossible quota exceeded! "
            "Aborting...\n",
            temp_path.c_str(), ctx.ctid);
}

void report_record(const RestoreContext &ctx, const std::string &temp_path, int err) {
    report_path(ctx.temps->path(), err);
    fprintf(stderr, "Failed to record temporary file %s of Container %d. Aborting...\n",
            temp_path.c_str(), ctx.ctid);
}

}  // namespace

void report_path(const std::string &path, int err) {
    fprintf(stderr, "%s: %s\n", path.c_str(), strerror(err));
}

// A path outside private_root fails with EXDEV. Otherwise its relative form is opened from
// root_fd.
int open_private_parent(const RestoreContext &ctx, const std::string &path, std::string *name) {
    std::string rel;
    if (relative_below(ctx.private_root, path, &rel) != 0) {
        errno = EXDEV;
        return -1;
    }
    return open_parent_beneath(ctx.root_fd, rel, name);
}

std::string below_root(const RestoreContext &ctx, const std::string &path) {
    std::string rel;
    // This relative form is the key under which ctx.temps holds entries.
    relative_below(ctx.private_root, path, &rel);
    return rel;
}

int name_recorded(const RestoreContext &ctx, const std::string &dir_path, const std::string &prefix,
                  std::string candidate, bool recorded, const struct stat &st,
                  const std::function<int(const std::string &)> &make, std::string *name) {
    // Each candidate is entered in ctx.temps before make runs, so any file make may create is
    // already in the record. At most kTempAttempts candidates are tried.
    for (int attempt = 0; attempt < kTempAttempts; attempt++) {
        std::string rel = below_root(ctx, dir_path + candidate);
        if (!recorded && ctx.temps->add(rel, st) != 0) return -2;
        // Only the first candidate can arrive pre-recorded. Each later one from unique_temp_name
        // is added on its own attempt.
        recorded = false;
        if (make(candidate) == 0) {
            *name = candidate;
            return 0;
        }
        int err = errno;
        // errno is saved around forget so the caller still sees make's error.
        ctx.temps->forget(rel);
        errno = err;
        // Only EEXIST moves on to a new candidate. Any other failure returns -1 at once.
        if (err != EEXIST) return -1;
        candidate = unique_temp_name(prefix);
    }
    errno = EEXIST;
    return -1;
}

int copy_file(const RestoreContext &ctx, const CacheRecord &record, CachedFile *file,
              PendingCopy *pending) {
    const std::string &first = file->paths[0];
    std::string name;
    UniqueFd dir(open_private_parent(ctx, first, &name));
    if (!dir.valid()) {
        report_path(first, errno);
        report_temp_name(first);
        return -1;
    }
    if (!temp_name_fits(dir.get(), name)) {
        report_temp_name(first);
        return -1;
    }
    // The directory part keeps its trailing slash: "/p/etc/hosts" with name "hosts" gives
    // "/p/etc/".
    const std::string dir_path = first.substr(0, first.size() - name.size());
    std::string temp = unique_temp_name(name);  // named in messages until it is made
    bool named = false;
    struct stat st;
    // An unnamed file is tried first. Only EOPNOTSUPP falls back to a named file. Any other
    // failure is reported as a creation failure below.
    UniqueFd out(open_unnamed_in(dir.get()));
    if (!out.valid() && errno == EOPNOTSUPP) {
        out.reset(create_temp_beside(dir.get(), name, 0600, &temp));
        if (!out.valid()) {
            if (errno == EEXIST || errno == ENAMETOOLONG) {
                report_temp_name(first);
            } else {
                report_no_space(ctx, first + "XXXXXX", errno);
            }
            return -1;
        }
        // A named file must be in the record before content goes in. If recording fails it is
        // unlinked at once.
        named = true;
        if (fstat(out.get(), &st) != 0 ||
            ctx.temps->add(below_root(ctx, dir_path + temp), st) != 0) {
            report_record(ctx, dir_path + temp, errno);
            unlinkat(dir.get(), temp.c_str(), 0);
            return -1;
        }
    } else if (!out.valid() || fstat(out.get(), &st) != 0) {
        report_no_space(ctx, dir_path + temp, errno);
        return -1;
    }
    std::string source = record.dir + "/" + file->cache_path;
    UniqueFd in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    // Exactly file->size bytes are copied from the cache copy under record.dir.
    if (!in.valid() || copy_content(in.get(), out.get(), file->size) != 0) {
        report_no_space(ctx, dir_path + temp, errno);
        // The record entry is dropped only when the unlink succeeded. A file that may still exist
        // stays recorded.
        if (named && unlinkat(dir.get(), temp.c_str(), 0) == 0)
            ctx.temps->forget(below_root(ctx, dir_path + temp));
        return -1;
    }
    // Attributes come after the content, so the writes cannot change the modification time set
    // here.
    set_attributes(out.get(), first, file->link_status);
    // A named copy is complete here. pending->fd stays invalid, so the caller does not queue it.
    if (named) {
        file->temp_path = dir_path + temp;
        file->temp_dev = st.st_dev;
        file->temp_ino = st.st_ino;
        file->state = kFileCopied;
        return 0;
    }
    // pending takes the directory and copy descriptors by move and keeps a pointer to *file. That
    // pointer must stay valid until name_copies runs.
    pending->file = file;
    pending->dir = std::move(dir);
    pending->fd = std::move(out);
    pending->name = name;
    pending->st = st;
    return 0;
}

// All candidates are entered in one add before any name is made, so a batch costs a single record
// write.
int name_copies(const RestoreContext &ctx, std::vector<PendingCopy> *pending) {
    std::vector<TempRecord::Entry> entries;
    std::vector<std::string> candidates;
    for (const PendingCopy &p : *pending) {
        const std::string &first = p.file->paths[0];
        candidates.push_back(unique_temp_name(p.name));
        entries.push_back(
            {below_root(ctx, first.substr(0, first.size() - p.name.size()) + candidates.back()),
             p.st.st_dev, p.st.st_ino});
    }
    int result = 0;
    // When the batch cannot be recorded, no name is made. The loop below is skipped and the copies
    // vanish when pending is cleared.
    if (ctx.temps->add(entries) != 0) {
        const std::string &first = pending->front().file->paths[0];
        report_record(
            ctx, first.substr(0, first.size() - pending->front().name.size()) + candidates.front(),
            errno);
        result = -1;
    }
    for (size_t i = 0; i < pending->size() && result == 0; i++) {
        PendingCopy &p = (*pending)[i];
        const std::string &first = p.file->paths[0];
        const std::string dir_path = first.substr(0, first.size() - p.name.size());
        int fd = p.fd.get(), dirfd = p.dir.get();
        std::string temp;
        // recorded is true because candidates[i] was entered in the batch above.
        int rc = name_recorded(
            ctx, dir_path, p.name, candidates[i], true, p.st,
            [fd, dirfd](const std::string &n) { return name_unnamed(fd, dirfd, n); }, &temp);
        if (rc == -2) {
            report_record(ctx, dir_path + temp, errno);
        } else if (rc != 0 && (errno == EEXIST || errno == ENAMETOOLONG)) {
            report_temp_name(first);
        } else if (rc != 0) {
            report_no_space(ctx, dir_path + candidates[i], errno);
        }
        if (rc != 0) {
            result = -1;
            // The names of the later copies will not be made.
            for (size_t j = i + 1; j < pending->size(); j++) {
                const PendingCopy &later = (*pending)[j];
                const std::string &name = later.file->paths[0];
                ctx.temps->forget(below_root(
                    ctx, name.substr(0, name.size() - later.name.size()) + candidates[j]));
            }
            break;
        }
        p.file->temp_path = dir_path + temp;
        p.file->temp_dev = p.st.st_dev;
        p.file->temp_ino = p.st.st_ino;
        p.file->state = kFileCopied;
    }
    // Clearing closes the descriptors. Any copy that was not linked to a name disappears.
    pending->clear();
    return result;
}

// Each further name paths[i] gets a temporary name in its own directory, stored as
// link_temps[i-1]. It is recorded with the copy's device and inode, since the link will be a hard
// link to that copy. For example, paths "/p/a/x" and "/p/b/y" give one entry in "/p/b/".
int record_link_temps(const RestoreContext &ctx, CacheRecord *record) {
    std::vector<TempRecord::Entry> entries;
    for (CachedFile &file : record->files) {
        // Cleared first so that a repeated call does not append to old choices.
        file.link_temps.clear();
        for (size_t i = 1; i < file.paths.size(); i++) {
            const std::string &path = file.paths[i];
            size_t slash = path.rfind('/');
            file.link_temps.push_back(unique_temp_name(path.substr(slash + 1)));
            entries.push_back({below_root(ctx, path.substr(0, slash + 1) + file.link_temps.back()),
                               file.temp_dev, file.temp_ino});
        }
    }
    // All link names go into the record in a single add. On failure the first entry names the
    // record in the message.
    if (ctx.temps->add(entries) == 0) return 0;
    report_record(ctx, ctx.private_root + "/" + entries.front().rel, errno);
    return -1;
}
