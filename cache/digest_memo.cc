#include "cache/digest_memo.h"

#include <cstring>
#include <utility>

DigestMemo run_digests;

namespace {

constexpr size_t kMemoFirstSlots = 4096;

int64_t nanoseconds(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool is_empty(const FileStamp &stamp) { return stamp.size < 0; }

}  // namespace

FileStamp stamp_of(const struct stat &st) {
    FileStamp stamp;
    stamp.dev = static_cast<uint64_t>(st.st_dev);
    stamp.ino = static_cast<uint64_t>(st.st_ino);
    stamp.size = static_cast<int64_t>(st.st_size);
    stamp.mtime_ns = nanoseconds(st.st_mtim);
    stamp.ctime_ns = nanoseconds(st.st_ctim);
    return stamp;
}

bool same_stamp(const FileStamp &a, const FileStamp &b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns &&
           a.ctime_ns == b.ctime_ns;
}

size_t DigestMemo::home(const FileStamp &stamp) const {
    uint64_t h = stamp.ino * 0x9E3779B97F4A7C15ull ^ (stamp.dev + 0x632BE59BD9B4E019ull);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<size_t>(h) & (slots_.size() - 1);
}

size_t DigestMemo::find(const FileStamp &stamp) const {
    if (slots_.empty()) return 0;
    size_t mask = slots_.size() - 1;
    for (size_t i = home(stamp);; i = (i + 1) & mask) {
        const FileStamp &s = slots_[i].stamp;
        if (is_empty(s)) return slots_.size();
        if (s.dev == stamp.dev && s.ino == stamp.ino) return i;
    }
}

bool DigestMemo::has_room() const {
    return (used_ + 1) * 4 <= kMemoMaxSlots * 3;
}

void DigestMemo::grow() {
    size_t size = slots_.empty() ? kMemoFirstSlots : slots_.size() * 2;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    for (Slot &slot : slots_) slot.stamp.size = -1;
    used_ = 0;
    for (const Slot &slot : old) {
        if (!is_empty(slot.stamp)) put(slot.stamp, slot.digest);
    }
}

bool DigestMemo::put(const FileStamp &stamp, const unsigned char digest[kMd5DigestSize]) {
    if (stamp.size < 0) return false;
    size_t at = find(stamp);
    if (at < slots_.size()) {  // the same file again: the newer stamp wins
        slots_[at].stamp = stamp;
        memcpy(slots_[at].digest, digest, kMd5DigestSize);
        return true;
    }
    if (!has_room()) return false;
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    size_t mask = slots_.size() - 1;
    size_t i = home(stamp);
    while (!is_empty(slots_[i].stamp)) i = (i + 1) & mask;
    slots_[i].stamp = stamp;
    memcpy(slots_[i].digest, digest, kMd5DigestSize);
    used_++;
    return true;
}

bool DigestMemo::take(const FileStamp &stamp, unsigned char digest[kMd5DigestSize]) {
    size_t at = find(stamp);
    if (at >= slots_.size()) return false;
    bool match = same_stamp(slots_[at].stamp, stamp);
    if (match) memcpy(digest, slots_[at].digest, kMd5DigestSize);
    // A file met again, with its stamp or another, is not met a third time.
    erase_at(at);
    return match;
}

// Removal from a linear-probing table: later members of the same run that
// would be unreachable across the hole are moved back into it.
void DigestMemo::erase_at(size_t index) {
    size_t mask = slots_.size() - 1;
    size_t hole = index;
    for (size_t i = (index + 1) & mask; !is_empty(slots_[i].stamp); i = (i + 1) & mask) {
        size_t want = home(slots_[i].stamp);
        // Move it when its home does not lie cyclically in (hole, i].
        bool stays = hole <= i ? (hole < want && want <= i) : (hole < want || want <= i);
        if (!stays) {
            slots_[hole] = slots_[i];
            hole = i;
        }
    }
    slots_[hole].stamp.size = -1;
    used_--;
}

void DigestMemo::clear() {
    slots_.clear();
    slots_.shrink_to_fit();
    used_ = 0;
}
