/*
 * Remembers, in the process-wide run_digests, the MD5 of files already read, keyed by device and
 * inode in a linear-probing table. The table's size is a power of two and doubles before it passes
 * three quarters full; a size of -1 marks an empty slot. take hands back a digest only when size,
 * mtime and ctime also still match, and it removes the entry whether or not they do. A slot may
 * name a 1-based group from open_group; once settle_group records a file's stat for it, take also
 * returns that twin.
 */
#include "cache/digest_memo.h"

#include <cstring>
#include <utility>

DigestMemo run_digests;

namespace {

// A power of two, which the masks in home, find and erase_at require.
constexpr size_t kMemoFirstSlots = 4096;

int64_t nanoseconds(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// stat never reports a negative size, so -1 cannot collide with a real stamp.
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
    // Only ino and dev are hashed, so a file whose size or times change keeps the same home slot.
    uint64_t h = stamp.ino * 0x9E3779B97F4A7C15ull ^ (stamp.dev + 0x632BE59BD9B4E019ull);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<size_t>(h) & (slots_.size() - 1);
}

size_t DigestMemo::find(const FileStamp &stamp) const {
    // On an empty table 0 equals slots_.size(), which is the value the callers read as "not
    // found".
    if (slots_.empty()) return 0;
    size_t mask = slots_.size() - 1;
    for (size_t i = home(stamp);; i = (i + 1) & mask) {
        const FileStamp &s = slots_[i].stamp;
        // The probe always ends, because the load is kept at or below three quarters, which leaves
        // an empty slot.
        if (is_empty(s)) return slots_.size();
        if (s.dev == stamp.dev && s.ino == stamp.ino) return i;
    }
}

bool DigestMemo::has_room() const {
    // This caps the number of entries at three quarters of kMemoMaxSlots, whatever the table's
    // current size.
    return (used_ + 1) * 4 <= kMemoMaxSlots * 3;
}

void DigestMemo::grow() {
    size_t size = slots_.empty() ? kMemoFirstSlots : slots_.size() * 2;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    // Every new slot must be marked empty, because find, put and erase_at end their probes on size
    // -1.
    for (Slot &slot : slots_) slot.stamp.size = -1;
    used_ = 0;
    for (const Slot &slot : old) {
        // Reinsertion through put cannot grow the table again, since the doubled size leaves room
        // for every old entry.
        if (!is_empty(slot.stamp)) put(slot.stamp, slot.digest, slot.group);
    }
}

int DigestMemo::open_group() {
    // Group ids are positions plus 1, so 0 can mean "no group"; past the cap, 0 is handed out.
    if (groups_.size() >= kMemoMaxSlots) return 0;
    groups_.push_back(Group{CacheTwin{0, 0, 0, 0}, false});
    return static_cast<int>(groups_.size());
}

void DigestMemo::settle_group(int group, const struct stat &st) {
    // Unknown ids, including 0, are ignored; settling again overwrites the twin.
    if (group <= 0 || static_cast<size_t>(group) > groups_.size()) return;
    FileStamp stamp = stamp_of(st);
    groups_[static_cast<size_t>(group) - 1] = Group{CacheTwin{stamp.dev, stamp.ino, stamp.size, stamp.mtime_ns}, true};
}

bool DigestMemo::put(const FileStamp &stamp, const unsigned char digest[kMd5DigestSize], int group) {
    if (stamp.size < 0) return false;
    size_t at = find(stamp);
    // Only dev and ino are matched, so the slot is overwritten with no room check and used_
    // unchanged.
    if (at < slots_.size()) {  // the same file again: the newer stamp wins
        slots_[at].stamp = stamp;
        memcpy(slots_[at].digest, digest, kMd5DigestSize);
        slots_[at].group = group;
        return true;
    }
    if (!has_room()) return false;
    // On an empty table, (0 + 1) * 4 > 0, so the first put grows the table to 4096 slots.
    if ((used_ + 1) * 4 > slots_.size() * 3) grow();
    size_t mask = slots_.size() - 1;
    size_t i = home(stamp);
    while (!is_empty(slots_[i].stamp)) i = (i + 1) & mask;
    slots_[i].stamp = stamp;
    memcpy(slots_[i].digest, digest, kMd5DigestSize);
    slots_[i].group = group;
    used_++;
    return true;
}

bool DigestMemo::take(const FileStamp &stamp, unsigned char digest[kMd5DigestSize], CacheTwin *twin,
                      bool *has_twin) {
    *has_twin = false;
    size_t at = find(stamp);
    if (at >= slots_.size()) return false;
    const Slot &slot = slots_[at];
    // A changed file (for example, same inode with a new mtime) returns false, but its entry is
    // still dropped.
    bool match = same_stamp(slot.stamp, stamp);
    if (match) {
        memcpy(digest, slot.digest, kMd5DigestSize);
        // Unsettled groups give no twin, and has_twin stays false.
        if (slot.group > 0 && groups_[static_cast<size_t>(slot.group) - 1].settled) {
            *twin = groups_[static_cast<size_t>(slot.group) - 1].twin;
            *has_twin = true;
        }
    }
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
    // The last hole reached is the one left empty.
    slots_[hole].stamp.size = -1;
    used_--;
}

void DigestMemo::clear() {
    slots_.clear();
    // Memory is released as well; the next put grows the table back to 4096 slots, and group ids
    // start again at 1.
    slots_.shrink_to_fit();
    groups_.clear();
    groups_.shrink_to_fit();
    used_ = 0;
}
