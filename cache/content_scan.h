// One reading of a candidate file that serves both the MD5 digest and the
// byte-for-byte comparison with other files.
//
// MD5 alone does not prove two files identical: a container's root user can
// craft different files of equal size and digest.  Whatever is linked is
// therefore compared byte for byte.  To keep the cost near that of the
// digest alone, the candidate is read once, window by window, and each
// window is fed to the digest and compared with the same window of every
// other file still equal so far.  A digest left incomplete by one pass (no
// other file stayed equal, so it was not needed) is carried on by the next.
//
// Files are read through memory-mapped windows (support/mmap_window.h);
// with other files the windows are smaller, so that the mapped bytes stay
// below kScanMappedBytes whatever the number of files.
#ifndef KQ_CACHE_CONTENT_SCAN_H_
#define KQ_CACHE_CONTENT_SCAN_H_

#include <sys/types.h>

#include <cstddef>

#include "support/md5.h"

// Most other files compared in one pass.
constexpr int kScanMaxPeers = 8;
// Bound of the bytes mapped at one time during a pass with other files.
constexpr size_t kScanMappedBytes = size_t{2} << 20;

// The candidate's digest, possibly computed over a leading part only.
struct DigestProgress {
    Md5Context context;
    off_t done;         // bytes already fed to the context
    bool complete;      // digest[] holds the digest of the whole content
    unsigned char digest[kMd5DigestSize];
};

void digest_start(DigestProgress *progress);

enum class PeerState {
    kSame,     // equal so far (after the pass: equal over the whole length)
    kDiffer,   // a byte differs, or the file is shorter
    kFailed,   // a window of this file could not be mapped (errno in err)
};

struct ScanPeer {
    int fd;           // readable descriptor, owned by the caller
    PeerState state;  // set to kSame by the caller before the pass
    int err;
};

// Reads the first `length` bytes of `fd`.  Every peer in state kSame is
// compared window by window and leaves that state at its first difference
// or failure.  The digest is carried on over every window read; the pass
// ends as soon as no peer is in state kSame, unless `need_digest` asks for
// the whole digest (with a complete digest and no peer left the pass ends
// at once).  When the pass reaches the end the digest is completed.
// Returns 0, or -1 with errno set when a window of `fd` cannot be mapped.
// REQUIRES: length > 0; count <= kScanMaxPeers.
int scan_content(int fd, off_t length, DigestProgress *progress, bool need_digest, ScanPeer *peers,
                 int count);

#endif  // KQ_CACHE_CONTENT_SCAN_H_
