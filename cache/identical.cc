// find_identical_in_run: the same file in a container named later.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "cache/caching.h"
#include "cache/digest_memo.h"
#include "cache/summary.h"
#include "platform/platform.h"
#include "support/beneath.h"
#include "support/fd.h"
#include "support/message.h"

namespace {

// Time stamps come from a coarse clock: a file changed again within one
// tick of its last change could keep its stamp.  A digest is kept only for
// a file whose last change lies well before its stamp was taken.
constexpr int64_t kSettledNs = 50 * 1000000;

bool settled(const struct stat &st) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    int64_t age = (static_cast<int64_t>(now.tv_sec) - st.st_ctim.tv_sec) * 1000000000 + (now.tv_nsec - st.st_ctim.tv_nsec);
    return age > kSettledNs;
}

// Later files of the same size, compared with the candidate in one reading.
class PeerBatch {
 public:
    PeerBatch(Candidate *candidate, off_t size, DigestProgress *progress)
        : candidate_(candidate), size_(size), progress_(progress) {}

    bool full() const { return count_ == kScanMaxPeers; }
    bool empty() const { return count_ == 0; }
    bool found() const { return found_; }
    const std::vector<FileStamp> &equal_files() const { return remember_; }

    void add(UniqueFd fd, const struct stat &st, std::string path, bool remember) {
        remember = remember && settled(st);
        int n = count_++;
        peers_[n] = ScanPeer{fd.get(), PeerState::kSame, 0};
        fds_[n] = std::move(fd);
        stamps_[n] = stamp_of(st);
        paths_[n] = std::move(path);
        wanted_[n] = remember;
    }

    // Compares the candidate with the batch; false when the candidate itself
    // cannot be read (reported).
    bool compare() {
        int result = scan_content(candidate_->fd, size_, progress_, false, peers_, count_);
        int err = errno;
        for (int i = 0; i < count_; i++) {
            if (peers_[i].state == PeerState::kSame) {
                found_ = true;
                struct stat now;
                // Remembered only when unchanged during the reading.
                if (wanted_[i] && fstat(peers_[i].fd, &now) == 0 && same_stamp(stamp_of(now), stamps_[i])) {
                    remember_.push_back(stamps_[i]);
                }
            } else if (peers_[i].state == PeerState::kFailed) {
                tool_message(0, "%s: %s", paths_[i].c_str(), strerror(peers_[i].err));
            }
            fds_[i].reset();
        }
        count_ = 0;
        if (result != 0) {
            tool_message(0, "%s: %s", candidate_->path, strerror(err));
            note_file(FileReason::kReadFailed);
            return false;
        }
        return true;
    }

 private:
    Candidate *candidate_;
    off_t size_;
    DigestProgress *progress_;
    ScanPeer peers_[kScanMaxPeers];
    UniqueFd fds_[kScanMaxPeers];
    FileStamp stamps_[kScanMaxPeers];
    std::string paths_[kScanMaxPeers];
    bool wanted_[kScanMaxPeers] = {};
    int count_ = 0;
    bool found_ = false;
    std::vector<FileStamp> remember_;
};

// Descriptors of the private roots of later entries, held for the walk of
// one entry (as the walk holds its own root): every candidate of the walk
// looks below each of them.  A root that cannot be opened is tried again
// next time.
class TreeRoots {
 public:
    // Drops the roots held for another walk than that of entry `walker`.
    void start(size_t walker) {
        if (walker == walker_) return;
        roots_.clear();
        walker_ = walker;
    }

    int get(const char *path) {
        for (const auto &[p, fd] : roots_) {
            if (p == path) return fd.get();
        }
        UniqueFd fd(open_tree_root(path));
        if (!fd.valid()) return -1;
        roots_.emplace_back(path, std::move(fd));
        return roots_.back().second.get();
    }

 private:
    size_t walker_ = static_cast<size_t>(-1);
    std::vector<std::pair<std::string, UniqueFd>> roots_;
};

TreeRoots later_roots;

// The later entry's file at the candidate's path, opened without following
// links, when it can be the same file: -1 when not (reported if need be).
int open_later_file(const Container &later, const Candidate *candidate, const struct stat *lst,
                    off_t size, struct stat *st, std::string *path) {
    char root[kMaxPath];
    if (!format_path(root, "%s/root", later.ve_private)) return -1;
    *path = std::string(root) + candidate->rel;
    int rootfd = later_roots.get(root);
    if (rootfd < 0) return -1;
    UniqueFd fd(open_regular_beneath(rootfd, candidate->rel, st));
    if (!fd.valid()) {
        // Missing, reached through a link, or not a regular file: no match.
        if (errno != ENOENT && errno != ELOOP && errno != EINVAL && errno != ENOTDIR) {
            tool_message(1, "Unable to open %s for processing! Skipping this file.", candidate->path);
        }
        return -1;
    }
    if (later.kqfs_class == 2 && (st->st_mode & S_ISVTX) != 0) return -1;
    if (st->st_size != size) return -1;
    // The candidate itself, when a container is named twice.
    if (st->st_dev == lst->st_dev && st->st_ino == lst->st_ino) return -1;
    return fd.release();
}

}  // namespace

int find_identical_in_run(Container *entry, Candidate *candidate, const struct stat *st,
                          const struct stat *lst, DigestProgress *progress, int *memo_group) {
    *memo_group = 0;
    size_t self = static_cast<size_t>(entry - container_table.data());
    later_roots.start(self);
    PeerBatch batch(candidate, st->st_size, progress);
    for (size_t i = self + 1; i < container_table.size(); i++) {
        const Container &later = container_table[i];
        if (later.action == ACTION_NONE || later.action == ACTION_DELETE) continue;
        // Once one is found, the others are read only for their own walks.
        bool walked_later = later.action == ACTION_CACHE;
        if (batch.found() && !(walked_later && run_digests.has_room())) continue;
        struct stat fst;
        std::string path;
        UniqueFd fd(open_later_file(later, candidate, lst, st->st_size, &fst, &path));
        if (!fd.valid()) continue;
        batch.add(std::move(fd), fst, std::move(path), walked_later && fst.st_nlink == 1);
        if (batch.full() && !batch.compare()) return 1;
    }
    if (!batch.empty() && !batch.compare()) return 1;
    if (!batch.found() || !progress->complete) return 1;
    if (vefs_check_mark(candidate->fd) != 0) {
        tool_message(3, "File %s was changed, Skipping ...", candidate->path);
        note_file(FileReason::kChanged);
        return 1;
    }
    if (!batch.equal_files().empty()) *memo_group = run_digests.open_group();
    for (const FileStamp &stamp : batch.equal_files()) run_digests.put(stamp, progress->digest, *memo_group);
    return 0;
}
