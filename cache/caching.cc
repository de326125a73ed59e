// The caching decision for one candidate file of a private area.
#include "cache/caching.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cache/digest_memo.h"
#include "cache/summary.h"
#include "cachedb/cachedb.h"
#include "platform/platform.h"
#include "support/fd.h"
#include "support/message.h"

namespace {

// Closes the candidate's descriptor when the decision is over.
class CandidateFd {
 public:
    // Publishes the descriptor in candidate->fd so that the steps of the decision can reach the
    // open file; fd_ holds the same descriptor for the object's lifetime.
    CandidateFd(Candidate *candidate, int fd) : candidate_(candidate), fd_(fd) { candidate->fd = fd; }
    // Only the published field is reset here; the descriptor itself belongs to fd_, which is
    // destroyed after this body.
    ~CandidateFd() { candidate_->fd = -1; }
    bool valid() const { return fd_.valid(); }
    int get() const { return fd_.get(); }

 private:
    Candidate *candidate_;
    UniqueFd fd_;
};

// Switches the candidate to the container's view: VE_ROOT + rel.
bool switch_to_root(const Container *entry, Candidate *candidate) {
    char view[kMaxPath];
    if (!format_path(view, "%s%s", entry->ve_root, candidate->rel)) {
        tool_message(1, "%s: %s", candidate->path, strerror(ENAMETOOLONG));
        return false;
    }
    // rel_offset is the length of VE_ROOT, so rel keeps naming the same part: with ve_root
    // "/vz/root/101" and rel "/usr/lib/x", path becomes "/vz/root/101/usr/lib/x" and rel starts at
    // offset 12.
    return candidate_init(candidate, view, strlen(entry->ve_root), candidate->dirfd, candidate->name);
}

int64_t nanoseconds(const struct timespec &t) {
    // Folds a timestamp into one count of nanoseconds: 3 s and 5 ns give 3000000005.
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The digest remembered for the private file as it is now, after the mark;
// when the bytes were found equal to a cache file's, the proof of it.
bool digest_from_memo(const Candidate *candidate, DigestProgress *progress, ContentProof *proof,
                      int *proof_count) {
    struct stat now;
    // The status is taken again through the walked directory without following links, so the memo
    // is asked about the file as it is after the mark was set.
    if (candidate->dirfd < 0 || fstatat(candidate->dirfd, candidate->name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    CacheTwin twin;
    bool has_twin = false;
    // Fails when nothing is remembered for this stamp; the caller then reads the file itself.
    if (!run_digests.take(stamp_of(now), progress->digest, &twin, &has_twin)) return false;
    // A remembered digest covers the whole file, so progress is complete at the current size.
    progress->complete = true;
    progress->done = now.st_size;
    // A twin kept with the memo becomes a single proof marked equal, which linking can use in
    // place of a fresh comparison with that cache file.
    if (has_twin) {
        *proof = ContentProof{static_cast<dev_t>(twin.dev), static_cast<ino_t>(twin.ino),
                              static_cast<off_t>(twin.size), twin.mtime_ns, true};
        *proof_count = 1;
    }
    return true;
}

// Tells the memo where the candidate's content now lies.
void settle_memo_group(const Container *entry, const Candidate *candidate, int group) {
    char path[kMaxPath];
    struct stat st;
    // Group 0 means no memo group was opened; otherwise the group is settled only when the cache
    // file at the candidate's path exists as a regular file.
    if (group > 0 && cache_file_path(entry, candidate->rel, path) && lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        run_digests.settle_group(group, st);
    }
}

// Holders' cache files of the known files, opened for the comparison that
// goes with the digest.
struct HolderPeers {
    UniqueFd fds[kScanMaxPeers];
    ScanPeer peers[kScanMaxPeers];
    ContentProof proofs[kScanMaxPeers];
    int count = 0;
};

void open_holders(const FileMatch *matches, int match_count, const char *rel, off_t size,
                  HolderPeers *h) {
    // At most kScanMaxPeers holders are opened; further matches are not compared.
    for (int i = 0; i < match_count && h->count < kScanMaxPeers; i++) {
        char path[kMaxPath];
        struct stat st;
        int db_result;
        if (find_holder(matches[i].id, rel, path, &st, &db_result) != kHolderFound) continue;
        // A holder's file of another size cannot hold the same bytes, so it is not compared.
        if (st.st_size != size) continue;
        bool seen = false;
        // Matches whose cache files share one inode are compared once: a dev and ino already
        // listed is skipped.
        for (int j = 0; j < h->count; j++) {
            seen = seen || (h->proofs[j].dev == st.st_dev && h->proofs[j].ino == st.st_ino);
        }
        if (seen) continue;
        UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat opened;
        // Checking dev and ino again on the open descriptor makes sure the file compared is the
        // one find_holder examined, not one put at that path in between.
        if (!fd.valid() || fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
            opened.st_ino != st.st_ino) {
            continue;
        }
        int n = h->count++;
        // Every peer starts as kSame; collect_proofs later reads the state left after
        // scan_content.
        h->peers[n] = ScanPeer{fd.get(), PeerState::kSame, 0};
        h->proofs[n] = ContentProof{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), false};
        // The descriptor moves into fds so it stays open through the scan; the peer keeps only its
        // number.
        h->fds[n] = std::move(fd);
    }
}

// Proofs of the holders whose comparison ran to its end.
int collect_proofs(HolderPeers *h, ContentProof *out) {
    int n = 0;
    for (int i = 0; i < h->count; i++) {
        // A failed comparison yields no proof; any other yields one whose equal flag is set only
        // for kSame.
        if (h->peers[i].state == PeerState::kFailed) continue;
        out[n] = h->proofs[i];
        out[n].equal = h->peers[i].state == PeerState::kSame;
        n++;
    }
    return n;
}

int changed(const Candidate *candidate, bool newline) {
    note_file(FileReason::kChanged);
    tool_message(3, newline ? "File %s was changed, Skipping ...\n" : "File %s was changed, Skipping ...",
                 candidate->path);
    return kSkipBusy;
}

}  // namespace

int cache_private_file(Container *entry, Candidate *candidate, const struct stat *lst) {
    // Checked on the walk's status first, before anything is opened.
    if (lst->st_nlink > 1) {
        tool_message(1, "Hardlinks found %s!\n", candidate->path);
        note_file(FileReason::kHardLinks);
        return kSkipLinks;
    }
    note_file(FileReason::kOpenFailed);  // until it is open and examined
    if (!switch_to_root(entry, candidate)) return kSkipLinks;
    CandidateFd fd(candidate, platform_open(candidate->path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        tool_message(2, "Unable to open %s for processing!\nSkipping this file.", candidate->path);
        return kSkipLinks;
    }
    // A mark that cannot be set is taken as a busy file; nothing has been read yet.
    if (vefs_set_mark(fd.get()) != 0) {
        tool_message(3, "File %s is BUSY, Skipping ...", candidate->path);
        note_file(FileReason::kBusy);
        return kSkipBusy;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
        tool_message(1, "Unable to stat %s!\nSkipping this file.", candidate->path);
        return kSkipStat;
    }
    // A size different from the walk's status means the file changed between the walk and the
    // open.
    if (!S_ISREG(st.st_mode) || st.st_size != lst->st_size) return changed(candidate, false);
    // The limit is inclusive: a file of exactly size_limit bytes is skipped as too small.
    if (st.st_size <= size_limit) {
        tool_message(3, "Size too small %s!", candidate->path);
        note_file(FileReason::kSkippedOther);
        return kSkipLinks;
    }
    // Checked again on the opened file, since a link can have appeared after the walk.
    if (st.st_nlink >= 2) {
        tool_message(2, "Hardlinks found %s!", candidate->path);
        note_file(FileReason::kHardLinks);
        return kSkipLinks;
    }

    note_file(FileReason::kNoIdentical);  // until a step tells otherwise
    FileMatch *raw = nullptr;
    int match_count = 0;
    // Negative is a database error, 0 means matches were found; matches are freed on every return
    // through the unique_ptr.
    int known = cachedbFindFilesByPathSize(candidate->rel, lst->st_size, &raw, &match_count);
    std::unique_ptr<FileMatch, decltype(&free)> matches(raw, &free);
    if (known < 0) {
        note_file(FileReason::kDatabase);
        return kNotCached;
    }

    DigestProgress progress;
    digest_start(&progress);
    ContentProof proofs[kScanMaxPeers];
    int proof_count = 0;
    // Tried before any reading: with a remembered digest the file is neither scanned nor compared
    // here.
    bool remembered = digest_from_memo(candidate, &progress, proofs, &proof_count);
    if (known == 0) {
        if (!remembered) {
            HolderPeers holders;
            open_holders(matches.get(), match_count, candidate->rel, st.st_size, &holders);
            if (scan_content(fd.get(), st.st_size, &progress, true, holders.peers, holders.count) != 0) {
                tool_message(1, "%s: %s", candidate->path, strerror(errno));
                note_file(FileReason::kReadFailed);
                return kSkipBusy;
            }
            proof_count = collect_proofs(&holders, proofs);
        }
        // Checked after reading: if the mark is gone the file changed while it was read, and its
        // digest is stale.
        if (vefs_check_mark(fd.get()) != 0) return changed(candidate, false);
        char digest[kMd5HexSize];
        md5DigestHex(progress.digest, digest);
        for (int i = 0; i < match_count; i++) {
            // Compares the hex digits only, without the terminating byte.
            if (strncmp(matches.get()[i].md5, digest, kMd5HexSize - 1) != 0) continue;
            int linked = link_to_cache_file(entry, candidate, digest, &st, matches.get()[i].id,
                                            proofs, proof_count);
            if (linked == kRefused) return kRefused;
            // Only kCacheFileDiffers moves on to the next match; any other result, failures
            // included, ends the decision.
            if (linked != kCacheFileDiffers) return kCached;
        }
    }
    int group = 0;
    // Nonzero when no later entry holds the same file: the candidate stays as it is.
    if (find_identical_in_run(entry, candidate, &st, lst, &progress, &group) != 0) return kNotCached;
    // The message ends with a newline only when the file was unknown to the database.
    if (vefs_check_mark(fd.get()) != 0) return changed(candidate, known != 0);
    char digest[kMd5HexSize];
    md5DigestHex(progress.digest, digest);
    int marked = mark_new_cache_file(entry, candidate, digest, &st);
    if (marked == kRefused) return kRefused;
    // The memo learns the new cache file's status only when the marking succeeded.
    if (marked == kCacheFileDone) settle_memo_group(entry, candidate, group);
    return kCached;
}
