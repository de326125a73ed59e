// Registering the files of a container's cache directory (the cache-area
// action, after a restore or a migration).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cache/caching.h"
#include "support/beneath.h"
#include "cachedb/cachedb.h"
#include "support/config.h"
#include "support/fd.h"
#include "support/message.h"

namespace {

// Whether the open file `fd` (`size` bytes) and the holder's file hold the
// same bytes.
Sameness same_as_holder(int fd, off_t size, const char *holder, const struct stat *hst) {
    if (hst->st_size != size) return Sameness::kDifferent;
    UniqueFd other(open(holder, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!other.valid()) {
        tool_message(0, "%s: %s", holder, strerror(errno));
        return Sameness::kUnreadable;
    }
    int result = compareFds(fd, other.get(), size);
    if (result == kCompareUnmapped) return Sameness::kUnreadable;
    return result == 0 ? Sameness::kSame : Sameness::kDifferent;
}

// Opens the candidate: through its directory when the walk gave one.
int open_candidate(const Candidate *candidate, struct stat *st) {
    if (candidate->dirfd >= 0) return open_regular_at(candidate->dirfd, candidate->name, st);
    int fd = open(candidate->path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, st) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int register_cache_file(Container *entry, Candidate *candidate, const struct stat *lst,
                        const char *source, int source_id) {
    (void)source;  // recorded by its ID
    struct stat st;
    UniqueFd fd(open_candidate(candidate, &st));
    if (!fd.valid()) {
        fprintf(stderr, "Unable to open %s for processing!\nSkipping this file.\n", candidate->path);
        return kCacheFileNoCopy;
    }
    char md5[kMd5HexSize];
    if (md5Hex(fd.get(), md5, lst->st_size) != 0) {
        perror(candidate->path);
        return kCacheFileLinkFailed;
    }
    int file_id = 0;
    int result = cachedbFindFile(candidate->rel, lst->st_size, md5, &file_id);
    if (result < 0) return result;
    if (result == 1) {
        return cachedbNewFile(candidate->rel, lst->st_size, md5, entry->uid, source_id) == 0
                   ? kCacheFileDone
                   : kRefused;
    }
    int uses = cachedbCountCaches(file_id, entry->uid);
    if (uses < 0) return uses;
    if (uses > 0) return kCacheFileDone;

    char holder[kMaxPath];
    struct stat hst;
    int db_result = 0;
    switch (find_holder(file_id, candidate->rel, holder, &hst, &db_result)) {
        case kHolderError:
        case kHolderNone:
            return db_result;
        case kHolderMissing:
            fputs("Cache2 integrity was broken!\n", stderr);
            return kCacheFileNoCopy;
        default:
            break;
    }
    // A hard link of the holder's copy already (an interrupted run may have
    // left it so): only the use is recorded.
    if (hst.st_dev == st.st_dev && hst.st_ino == st.st_ino) {
        return cachedbNewCache(file_id, entry->uid, source_id) == 0 ? kCacheFileDone : kRefused;
    }
    Sameness same = same_as_holder(fd.get(), lst->st_size, holder, &hst);
    if (same == Sameness::kUnreadable) return kCacheFileLinkFailed;
    if (same == Sameness::kDifferent) {
        tool_message(1, "File %s differs from %s despite equal size and MD5, Skipping ...",
                     candidate->path, holder);
        return kCacheFileDiffers;
    }

    // The container's copy becomes a hard link to the holder's.
    char temp[kMaxPath];
    if (!format_path(temp, "%s/vc/%s/temp.link", template_dir, entry->uuid)) {
        tool_message(1, "%s: %s", candidate->path, strerror(ENAMETOOLONG));
        return kCacheFileLinkFailed;
    }
    RecordUnit records;
    if (!records.ok() || cachedbNewCache(file_id, entry->uid, source_id) != 0) return kRefused;
    unlink(temp);
    if (link(holder, temp) != 0) {
        perror(temp);
        return kCacheFileLinkFailed;
    }
    int renamed = candidate->dirfd >= 0 ? renameat(AT_FDCWD, temp, candidate->dirfd, candidate->name)
                                        : rename(temp, candidate->path);
    if (renamed != 0) {
        perror(candidate->path);
        unlink(temp);
        return kCacheFileRenameFailed;
    }
    return records.keep() ? kCacheFileDone : kRefused;
}
