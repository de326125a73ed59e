// The digests that a run has already computed for files it will meet again.
//
// When a file of one container is compared with the files at the same path
// in the containers named after it, the bytes of those files are read once
// and found equal to the candidate's, so their MD5 digest is the candidate's.
// The memo keeps that digest, keyed by the file's identity and change stamp
// as seen in its private area (device, inode, size, modification and change
// times), until the container's own walk reaches the file and takes it.
// A file that was written to since has another stamp and is digested anew.
//
// The memo is a fixed-size open-addressing table of small records (no file
// names), grown on demand up to kMemoMaxSlots; when it is full, further
// digests are simply not remembered and are computed again when needed.
#ifndef KQ_CACHE_DIGEST_MEMO_H_
#define KQ_CACHE_DIGEST_MEMO_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/md5.h"

// Identity and change stamp of a file.
struct FileStamp {
    uint64_t dev;
    uint64_t ino;
    int64_t size;
    int64_t mtime_ns;
    int64_t ctime_ns;
};

FileStamp stamp_of(const struct stat &st);
bool same_stamp(const FileStamp &a, const FileStamp &b);

// Identity of the cache file that holds the content of a group of files.
struct CacheTwin {
    uint64_t dev;
    uint64_t ino;
    int64_t size;
    int64_t mtime_ns;
};

// Largest table (slots of 64 bytes: at most 4 MiB); at most three quarters
// of the slots are used.  At most as many groups are made.
constexpr size_t kMemoMaxSlots = size_t{1} << 16;

class DigestMemo {
 public:
    DigestMemo() = default;
    DigestMemo(const DigestMemo &) = delete;
    DigestMemo &operator=(const DigestMemo &) = delete;

    // A new group for files found equal to one candidate: 0 when no group
    // can be made (the files are then remembered without one).
    int open_group();

    // The candidate's content now lies in the cache file of status `st`:
    // each file of the group holds the same bytes as that cache file.
    void settle_group(int group, const struct stat &st);

    // Remembers `digest` for `stamp` (replacing an earlier one), in group
    // `group` (0: none).  False when the memo is full and nothing was stored.
    bool put(const FileStamp &stamp, const unsigned char digest[kMd5DigestSize], int group);

    // When a digest is remembered for exactly `stamp`, copies it to `digest`,
    // and when the file's group is settled, its cache file to *twin and true
    // to *has_twin; forgets the file and returns true.
    bool take(const FileStamp &stamp, unsigned char digest[kMd5DigestSize], CacheTwin *twin,
              bool *has_twin);

    // True while another digest can be stored.
    bool has_room() const;

    size_t size() const { return used_; }
    void clear();

 private:
    struct Slot {
        FileStamp stamp;  // stamp.size < 0: empty
        unsigned char digest[kMd5DigestSize];
        int group;
    };
    struct Group {
        CacheTwin twin;
        bool settled;
    };

    size_t find(const FileStamp &stamp) const;  // slot index or slots_.size()
    size_t home(const FileStamp &stamp) const;
    void grow();
    void erase_at(size_t index);

    std::vector<Slot> slots_;
    size_t used_ = 0;
    std::vector<Group> groups_;  // group g at index g - 1
};

// The memo of the running program.
extern DigestMemo run_digests;

#endif  // KQ_CACHE_DIGEST_MEMO_H_
