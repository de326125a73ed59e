/*
 * Reads a candidate file once, through memory-mapped windows, feeding each window to its MD5
 * context and comparing it with the same window of every peer still in kSame. window_size shrinks
 * the windows as peers are added, so that the candidate plus its peers stay within
 * kScanMappedBytes. feed keeps the digest contiguous across passes, and scan_content restarts at
 * offset 0 while peers are compared but resumes near progress->done when only the digest is
 * wanted. DigestProgress carries the state between passes, so digest_start must be called once per
 * file before the first pass.
 */
#include "cache/content_scan.h"

#include <cerrno>
#include <cstring>

#include "support/mmap_window.h"

namespace {

constexpr size_t kPageSize = 4096;

// Window length for a pass with `count` other files.
size_t window_size(int count) {
    if (count == 0) return kMapWindowSize;
    // The candidate and `count` peers each map one window; for example, count 2 gives 2097152 / 3
    // = 699050, rounded down to the page multiple 696320, which keeps every window offset
    // page-aligned.
    size_t size = kScanMappedBytes / static_cast<size_t>(count + 1);
    size -= size % kPageSize;
    return size < kMapWindowSize ? size : kMapWindowSize;
}

bool any_same(const ScanPeer *peers, int count) {
    for (int i = 0; i < count; i++) {
        if (peers[i].state == PeerState::kSame) return true;
    }
    return false;
}

// Feeds the part of the window [offset, offset + size) that the digest has
// not seen yet.
void feed(DigestProgress *progress, const unsigned char *data, off_t offset, size_t size) {
    if (progress->complete) return;
    off_t end = offset + static_cast<off_t>(size);
    // Windows wholly fed already are skipped, and a window starting after `done` would leave a
    // gap, so it is not fed. For example, with done 8192 and window [4096, 12288), 4096 bytes are
    // skipped and 4096 are fed.
    if (end <= progress->done || progress->done < offset) return;
    size_t skip = static_cast<size_t>(progress->done - offset);
    md5Update(&progress->context, data + skip, size - skip);
    progress->done = end;
}

void compare_window(ScanPeer *peer, const unsigned char *data, off_t offset, size_t size,
                    MappedWindow *window) {
    if (window->map(peer->fd, offset, size, false) != 0) {
        if (errno == ENODATA) {
            peer->state = PeerState::kDiffer;  // the file became shorter
        } else {
            peer->state = PeerState::kFailed;
            peer->err = errno;
        }
        return;
    }
    // Any differing byte ends the peer's equality. The window is unmapped on both outcomes here,
    // whereas a failed map leaves nothing mapped.
    if (memcmp(window->data(), data, size) != 0) peer->state = PeerState::kDiffer;
    window->unmap();
}

}  // namespace

void digest_start(DigestProgress *progress) {
    md5Init(&progress->context);
    progress->done = 0;
    progress->complete = false;
    memset(progress->digest, 0, sizeof progress->digest);
}

int scan_content(int fd, off_t length, DigestProgress *progress, bool need_digest, ScanPeer *peers,
                 int count) {
    bool digest_wanted = need_digest && !progress->complete;
    // With no peer equal and no digest wanted, the pass returns without mapping anything.
    if (!any_same(peers, count) && !digest_wanted) return 0;
    size_t window = window_size(count);
    off_t offset = 0;
    if (!any_same(peers, count)) {
        // Only the digest is carried on: start where it stopped.
        offset = progress->done - progress->done % static_cast<off_t>(kPageSize);
    }
    MappedWindow mine, theirs;
    for (; offset < length; offset += static_cast<off_t>(window)) {
        size_t size = mapWindowLength(offset, length);
        if (size > window) size = window;
        // On a failed map the progress keeps what was fed so far, so a later pass can continue
        // from there.
        if (mine.map(fd, offset, size, false) != 0) return -1;
        bool comparing = any_same(peers, count);
        // The window is fed before the comparison, so a peer that differs within it does not hold
        // back the digest.
        if (comparing || need_digest) feed(progress, mine.data(), offset, size);
        for (int i = 0; i < count; i++) {
            if (peers[i].state == PeerState::kSame) compare_window(&peers[i], mine.data(), offset, size, &theirs);
        }
        mine.unmap();
        if (!any_same(peers, count) && !(need_digest && !progress->complete)) {
            break;  // nothing left to compare, and the digest is not wanted (yet)
        }
    }
    // The digest is finalized only once the whole length has been fed; a pass that broke early
    // leaves it for a later pass.
    if (!progress->complete && progress->done >= length) {
        md5Final(progress->digest, &progress->context);
        progress->complete = true;
    }
    return 0;
}
