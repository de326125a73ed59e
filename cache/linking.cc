// Linking a candidate to the cache area, and registering cache files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cache/caching.h"
#include "cache/summary.h"
#include "cachedb/cachedb.h"
#include "platform/platform.h"
#include "support/config.h"
#include "support/fd.h"
#include "support/message.h"

namespace {

// Source ID 1 goes into the database rows, while paths and link texts use kOwnSourceName.
constexpr int kOwnSource = 1;  // source "___"

// "Failed to cache" with the error of VEFS_CACHE_MARKED, and with two -v
// the descriptor's status.
void report_cache_failure(const Candidate *candidate, const char *link_text, int err,
                          bool newline) {
    // link_to_cache_file passes false and mark_new_cache_file passes true for the trailing
    // newline.
    tool_message(2, newline ? "Failed to cache (VEFS_CACHE_MARKED: %s) %s(%s)\n"
                            : "Failed to cache (VEFS_CACHE_MARKED: %s) %s(%s)",
                 strerror(err), candidate->path, link_text);
    note_file(FileReason::kCacheRequest);
    // The descriptor's mode and size are shown only at verbosity 3 or more.
    if (verbose < 3) return;
    struct stat st;
    if (fstat(candidate->fd, &st) == 0) {
        tool_message(3, "fstat: mode 0x%X, size: %lld", st.st_mode, static_cast<long long>(st.st_size));
    } else {
        tool_message(3, "fstat failed on this descriptor: %s", strerror(errno));
    }
}

// Cache file path and link text of the candidate; reported when too long.
bool cache_names(const Container *entry, const Candidate *candidate, char *path, char *text) {
    // Both the cache path and the link text must fit in kMaxPath; either one too long is reported
    // as ENAMETOOLONG and counted against the cache directory.
    if (cache_file_path(entry, candidate->rel, path) && cache_link_text(entry, candidate->rel, text)) {
        return true;
    }
    tool_message(1, "%s: %s", candidate->path, strerror(ENAMETOOLONG));
    note_file(FileReason::kCacheDir);
    return false;
}

// Byte comparison of the open `fd` (`size` bytes) with the file `path`
// (status `st`).
Sameness same_bytes(int fd, off_t size, const char *path, const struct stat *st) {
    // A size mismatch gives kDifferent without opening the file.
    if (st->st_size != size) return Sameness::kDifferent;
    UniqueFd other(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!other.valid()) {
        tool_message(0, "%s: %s", path, strerror(errno));
        return Sameness::kUnreadable;
    }
    int result = compareFds(fd, other.get(), size);
    // kCompareUnmapped means unreadable; any other nonzero result means the bytes differ.
    if (result == kCompareUnmapped) return Sameness::kUnreadable;
    return result == 0 ? Sameness::kSame : Sameness::kDifferent;
}

void report_differ(const char *path, const char *holder) {
    tool_message(1, "File %s differs from %s despite equal size and MD5, Skipping ...", path, holder);
}

}  // namespace

bool format_path(char *out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the full text would need, so n == kMaxPath means one byte too
    // many for the terminating NUL.
    int n = vsnprintf(out, kMaxPath, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= kMaxPath) {
        // The buffer is emptied on failure so that no cut-off path is left in it.
        out[0] = '\0';
        return false;
    }
    return true;
}

bool uuid_usable(const char *uuid) {
    // Exactly 36 characters and no slash, so the UUID forms a single path component.
    return strlen(uuid) == 36 && strchr(uuid, '/') == nullptr;
}

bool cache_file_path(const Container *entry, const char *rel, char *out) {
    return format_path(out, "%s/vc/%s/%s/%s", template_dir, entry->uuid, kOwnSourceName, rel);
}

bool cache_link_text(const Container *entry, const char *rel, char *out) {
    return format_path(out, "%s%s/%s%s", kCacheReferencePrefix, entry->uuid, kOwnSourceName, rel);
}

bool holder_file_path(const char *uuid, const char *source, const char *rel, char *out) {
    return format_path(out, "%s/vc/%s/%s%s", template_dir, uuid, source, rel);
}

bool candidate_init(Candidate *candidate, const char *path, size_t rel_offset, int dirfd,
                    const char *name) {
    size_t length = strlen(path);
    // rel_offset may equal the length, giving an empty rel; the copy needs room for the NUL, so
    // length must stay below kMaxPath.
    if (length >= kMaxPath || rel_offset > length) return false;
    memcpy(candidate->path, path, length + 1);
    // rel points into the candidate's own path buffer, not into the caller's string.
    candidate->rel = candidate->path + rel_offset;
    candidate->fd = -1;
    candidate->dirfd = dirfd;
    candidate->name = name;
    return true;
}

const ContentProof *find_proof(const ContentProof *proofs, int count, const struct stat *st) {
    // The proof must match the holder on device, inode, size and mtime in nanoseconds; for
    // example, mtime 5 s 0 ns is 5000000000.
    int64_t mtime_ns = static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
    for (int i = 0; i < count; i++) {
        const ContentProof &p = proofs[i];
        if (p.dev == st->st_dev && p.ino == st->st_ino && p.size == st->st_size && p.mtime_ns == mtime_ns) {
            return &p;
        }
    }
    return nullptr;
}

int find_holder(int file_id, const char *rel, char *out, struct stat *st, int *db_result) {
    CacheUser *users = nullptr;
    int count = 0;
    // 1 from the database means no users, any other nonzero value an error, and 0 a list to
    // search.
    int result = cachedbGetFileUsers(file_id, &users, &count);
    *db_result = result;
    if (result == 1) return kHolderNone;
    if (result != 0) return kHolderError;
    int found = kHolderMissing;
    // The search stops at the first holder whose file is a regular file; out and st then hold that
    // holder's path and status.
    for (int i = 0; i < count && found != kHolderFound; i++) {
        // A holder whose names cannot form a path below the cache area is
        // no holder of ours.
        if (!uuid_usable(users[i].uuid) || strchr(users[i].source, '/') != nullptr ||
            strcmp(users[i].source, ".") == 0 || strcmp(users[i].source, "..") == 0) {
            continue;
        }
        if (!holder_file_path(users[i].uuid, users[i].source, rel, out)) continue;
        if (stat(out, st) == 0 && S_ISREG(st->st_mode)) found = kHolderFound;
    }
    // The list is freed on every path that got one from the database.
    cachedbFreeUsers(users, count);
    return found;
}

int link_to_cache_file(Container *entry, Candidate *candidate, const char *digest,
                       const struct stat *st, int file_id, const ContentProof *proofs,
                       int proof_count) {
    (void)digest;  // the file is known by its ID
    char holder[kMaxPath];
    struct stat hst;
    int db_result = 0;
    switch (find_holder(file_id, candidate->rel, holder, &hst, &db_result)) {
        case kHolderError:
            note_file(FileReason::kDatabase);
            // The database's own code is returned to the caller.
            return db_result;
        case kHolderNone:
            note_file(FileReason::kCopyMissing);
            // With no users recorded the file is left as it is and counted, but the result is
            // still done.
            return kCacheFileDone;
        case kHolderMissing:
            tool_message(0, "Cache2 integrity was broken!");
            note_file(FileReason::kCopyMissing);
            return kCacheFileNoCopy;
        default:
            break;
    }
    // A proof from an earlier reading of this very holder file saves reading it again; without
    // one, the bytes are compared now.
    const ContentProof *proof = find_proof(proofs, proof_count, &hst);
    Sameness equal = proof != nullptr ? (proof->equal ? Sameness::kSame : Sameness::kDifferent)
                                      : same_bytes(candidate->fd, st->st_size, holder, &hst);
    if (equal == Sameness::kUnreadable) {
        note_file(FileReason::kReadFailed);
        return kCacheFileStepFailed;
    }
    if (equal == Sameness::kDifferent) {
        report_differ(candidate->path, holder);
        return kCacheFileDiffers;
    }

    char path[kMaxPath], text[kMaxPath];
    if (!cache_names(entry, candidate, path, text)) return kCacheFileStepFailed;
    if (makeParentDirs(path) != 0) {
        note_file(FileReason::kCacheDir);
        return kCacheFileStepFailed;
    }
    // records.keep() is reached only after the hard link and the mark succeed; each earlier return
    // leaves it unkept.
    RecordUnit records;
    if (!records.ok() || cachedbNewCache(file_id, entry->uid, kOwnSource) != 0) {
        note_file(FileReason::kDatabase);
        return kRefused;
    }
    // The hard link makes the container's own cache file share the holder's inode, so the content
    // is stored once.
    if (link(holder, path) != 0) {
        tool_message(0, "%s: %s", path, strerror(errno));
        note_file(FileReason::kLinkFailed);
        return kCacheFileLinkFailed;
    }
    // The mark points the candidate at the link text through the file system.
    if (vefs_cache_marked(candidate->fd, text) != 0) {
        // The hard link stays; a clean of the container removes it.
        report_cache_failure(candidate, text, errno, false);
        return kCacheFileStepFailed;
    }
    if (!records.keep()) {
        note_file(FileReason::kDatabase);
        return kRefused;
    }
    // The candidate's bytes are counted as cached only after the records were kept.
    note_cached(st->st_size);
    return kCacheFileDone;
}

// With no holder, no link is made: a new file row with the digest is recorded and the candidate is
// marked to the link text of its own cache path.
int mark_new_cache_file(Container *entry, Candidate *candidate, const char *digest,
                        const struct stat *st) {
    char path[kMaxPath], text[kMaxPath];
    if (!cache_names(entry, candidate, path, text)) return kCacheFileStepFailed;
    if (makeParentDirs(path) != 0) {
        note_file(FileReason::kCacheDir);
        return kCacheFileStepFailed;
    }
    RecordUnit records;
    if (!records.ok() ||
        cachedbNewFile(candidate->rel, st->st_size, digest, entry->uid, kOwnSource) != 0) {
        note_file(FileReason::kDatabase);
        return kRefused;
    }
    if (vefs_cache_marked(candidate->fd, text) != 0) {
        report_cache_failure(candidate, text, errno, true);
        return kCacheFileStepFailed;
    }
    if (!records.keep()) {
        note_file(FileReason::kDatabase);
        return kRefused;
    }
    note_cached(st->st_size);
    return kCacheFileDone;
}
