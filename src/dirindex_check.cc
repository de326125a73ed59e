// Validation and loading of a mapped directory index.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "src/dirindex.h"
#include "src/magic.h"
#include "src/relink.h"
#include "support/md5.h"

namespace {

// Reads a 32-bit little-endian value byte by byte, so the result is the same on any host and at
// any alignment; get16 does the same for 16 bits.
uint32_t get32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Maps an entry type (a mode's file-type bits shifted down by 12) to its level-4 listing letter: 4
// gives "d", 8 gives "-" and 10 gives "l". Codes without a letter print as their number, and 15 or
// more print as "?".
const char *type_letter(uint8_t type) {
    static const char *const kLetters[] = {"0", "p", "c", "3",  "d", "5",  "b", "7",
                                           "-", "9", "l", "11", "s", "13", "w"};
    return type < sizeof kLetters / sizeof kLetters[0] ? kLetters[type] : "?";
}

// A name that can only name an entry of this directory.
bool valid_name(const unsigned char *p, uint16_t namelen) {
    // Reading p[namelen] stays in bounds because name_and_link has already required room for the
    // name plus a NUL, rounded up to 4 bytes.
    if (namelen == 0 || p[namelen] != '\0') return false;
    if (memchr(p, '\0', namelen) != nullptr || memchr(p, '/', namelen) != nullptr) return false;
    if (p[0] == '.' && (namelen == 1 || (namelen == 2 && p[1] == '.'))) return false;
    return true;
}

// Checks a writable index image in three steps that must run in order. header() sets the bucket
// count, start_ and first_. buckets() walks each hash chain and sets DIRINDEX_VISITED in the image
// on every record it reaches. entries() then walks the records in file order, reads those marks
// and loads each entry into the global index through load().
class Checker {
  public:
    Checker(const char *name, unsigned char *bytes, size_t length)
        : name_(name != nullptr ? name : ""), bytes_(bytes), length_(length) {}

    // Steps of the check; each returns 0 or -2 (its FATAL line logged).
    int header();
    int buckets();
    int entries(const char *area_root);

    uint32_t start() const { return start_; }
    int dropped() const { return dropped_; }

  private:
    // The fields of the entry at `off` (REQUIRES: off + 16 <= length).
    uint8_t type(uint64_t off) const { return bytes_[off]; }
    uint8_t flags(uint64_t off) const { return bytes_[off + 1]; }
    uint16_t namelen(uint64_t off) const { return get16(bytes_ + off + 2); }
    uint32_t reclen(uint64_t off) const { return get32(bytes_ + off + 4); }
    uint32_t ino(uint64_t off) const { return get32(bytes_ + off + 8); }
    uint32_t link(uint64_t off) const { return get32(bytes_ + off + 12); }

    // The name and link checks common to both walks.
    int name_and_link(uint64_t off);
    // Loads (or drops) the entry at `off`, already checked.
    void load(uint64_t off, const char *area_root);

    const char *name_;
    unsigned char *bytes_;
    uint64_t length_;
    // Offset of the first record in file order; 0 means the index has no entries.
    uint32_t start_ = 0;
    uint32_t prime_ = 0;
    uint64_t first_ = 0;  // lowest offset an entry may have
    // Entries left out because their file is missing below the area root.
    int dropped_ = 0;
};

int fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Formats and prints only at debug level 2 or above, but always returns -2, so callers can write
// return fatal(...) whether or not anything is printed.
int fatal(const char *format, ...) {
    if (kqfsutil_debug_level >= 2) {
        va_list ap;
        va_start(ap, format);
        char line[KQFS_PATH_MAX + 256];
        vsnprintf(line, sizeof line, format, ap);
        va_end(ap);
        debug_print(2, "%s", line);
    }
    return -2;
}

int Checker::header() {
    if (length_ < DIRINDEX_HEADER_SIZE) return fatal("FATAL: truncated header '%s'\n", name_);
    uint32_t signature = get32(bytes_);
    if (signature != DIRINDEX_SIGNATURE) {
        return fatal("FATAL: wrong signature '%s' %08x\n", name_, signature);
    }
    // The stored checksum is the first 4 bytes of an MD5 of the whole index taken with these 4
    // bytes zeroed. They are zeroed here before hashing and stay zeroed in the buffer. A mismatch
    // only warns.
    unsigned char stored[4];
    memcpy(stored, bytes_ + 16, 4);
    memset(bytes_ + 16, 0, 4);
    Md5Context md5;
    unsigned char digest[kMd5DigestSize];
    md5Init(&md5);
    md5Update(&md5, bytes_, length_);
    md5Final(digest, &md5);
    if (memcmp(digest, stored, 4) != 0) debug_at(4, "WARNING: wrong checksum '%s'\n", name_);

    prime_ = get32(bytes_ + 12);
    if (prime_ == 0) return fatal("FATAL: zero hash prime '%s'\n", name_);
    start_ = get32(bytes_ + 4);
    if (start_ >= length_) return fatal("FATAL: start index is after EOF\n");
    // This is summed in 64 bits so a large prime can't wrap. For example, with a 20-byte header
    // and one bucket the table ends at 24, so a start of 22 is rejected below.
    uint64_t table_end = DIRINDEX_HEADER_SIZE + 4ull * prime_;
    if (table_end > length_) return fatal("FATAL: hash table is after EOF\n");
    if (start_ == 0) {
        debug_at(4, "WARNING: empty dir\n");
    } else if (start_ < table_end) {
        return fatal("FATAL: start points inside hash table\n");
    }
    first_ = start_ != 0 ? start_ : table_end;
    return 0;
}

int Checker::name_and_link(uint64_t off) {
    uint16_t len = namelen(off);
    // (len + 4) & ~3 rounds the name plus its NUL up to 4 bytes: a 1-byte name takes 4 and a
    // 4-byte name takes 8. All of it must end within the index.
    if (len > DIRINDEX_MAX_NAME || off + DIRINDEX_DENTRY_SIZE + ((len + 4u) & ~3u) > length_) {
        return fatal("FATAL: bad namelen %d for %s\n", len, name_);
    }
    uint32_t at = link(off);
    // A link offset must lie past first_ and before the end of this record. A link string
    // therefore sits in this record or an earlier one, never in the header or the hash table.
    if (at != 0) {
        if (at <= first_) return fatal("FATAL: link %u points to hash\n", at);
        if (at >= off + reclen(off)) return fatal("FATAL: link points forward\n");
    }
    return 0;
}

// A slot gives a chain's first record; the walk then steps by reclen through consecutive records
// until one carries DIRINDEX_LAST_IN_BUCKET. A chain missing that flag runs past the end and is
// reported as pointing nowhere.
int Checker::buckets() {
    bool seen_eof = false;
    for (uint32_t i = 0; i < prime_; i++) {
        uint64_t off = get32(bytes_ + DIRINDEX_HEADER_SIZE + 4ull * i);
        while (off != 0) {
            if (off < first_ || off >= length_) return fatal("FATAL: hash points to nowhere\n");
            if (off + DIRINDEX_DENTRY_SIZE > length_) return fatal("FATAL: truncated dentry\n");
            // Any flag beyond the two stored ones fails, including a DIRINDEX_VISITED mark left by
            // an earlier chain, so a record reached from two buckets is rejected.
            if ((flags(off) & ~(DIRINDEX_LAST_IN_BUCKET | DIRINDEX_EOF)) != 0) {
                return fatal("FATAL: hash buckets cross\n");
            }
            bytes_[off + 1] |= DIRINDEX_VISITED;
            if (seen_eof) debug_at(4, "WARNING: entry after EOF\n");
            uint32_t rec = reclen(off);
            if (rec < DIRINDEX_DENTRY_SIZE || rec > DIRINDEX_PAGE || off + rec > length_) {
                return fatal("FATAL: bad reclen\n");
            }
            if (name_and_link(off) != 0) return -2;
            uint8_t f = flags(off);
            if ((f & DIRINDEX_EOF) != 0) {
                seen_eof = true;
                if ((f & DIRINDEX_LAST_IN_BUCKET) == 0) debug_at(4, "WARNING: EOF?\n");
            }
            if ((f & DIRINDEX_LAST_IN_BUCKET) != 0) break;
            off += rec;
        }
    }
    return 0;
}

// Walks the records in file order from start_ to the end, so it also reaches records that no
// bucket points to. Only this walk validates names and link strings and loads entries; its reclen
// check has no page bound.
int Checker::entries(const char *area_root) {
    uint8_t last_flags = 0;
    for (uint64_t off = start_; off < length_;) {
        if (off + DIRINDEX_DENTRY_SIZE > length_) return fatal("FATAL: truncated...\n");
        uint32_t rec = reclen(off);
        if (rec < DIRINDEX_DENTRY_SIZE || off + rec > length_)
            return fatal("FATAL: truncated...\n");
        if (name_and_link(off) != 0) return -2;
        if (!valid_name(bytes_ + off + DIRINDEX_DENTRY_SIZE, namelen(off))) {
            return fatal("FATAL: bad name in dentry at %u\n", static_cast<unsigned>(off));
        }
        uint32_t at = link(off);
        if (at != 0) {
            // A link record is a 32-bit length, the string and a NUL. If the length word itself
            // lies past the end, len 0 still fails the bound below, and the 64-bit sums keep a
            // huge length from wrapping.
            uint64_t len = at + 4ull <= length_ ? get32(bytes_ + at) : 0;
            if (at + 4ull + len + 1 > length_ || bytes_[at + 4 + len] != '\0' ||
                !is_confined_reference(reinterpret_cast<const char *>(bytes_ + at + 4), len)) {
                return fatal("FATAL: bad link %u\n", at);
            }
        }
        uint8_t f = flags(off);
        load(off, area_root);
        if ((f & DIRINDEX_VISITED) == 0) debug_at(4, "WARNING: dentry is not in hash\n");
        if ((f & DIRINDEX_EOF) != 0 && off + rec != length_) {
            debug_at(4, "WARNING: EOF is in the middle\n");
        }
        last_flags = f;
        off += rec;
    }
    if (start_ != 0 && (last_flags & DIRINDEX_EOF) == 0) {
        debug_at(4, "WARNING: last dentry is not EOF\n");
    }
    return 0;
}

// Adds the entry with its stored type and inode number. Given an area root, a linked entry whose
// file fails lstat is counted in dropped_ and not added. That file is the area root, the link
// without its magic prefix, and the name; for example, link "////tpl/pkg/usr", name "c" and root R
// give R/tpl/pkg/usr/c.
void Checker::load(uint64_t off, const char *area_root) {
    const char *name = reinterpret_cast<const char *>(bytes_ + off + DIRINDEX_DENTRY_SIZE);
    uint32_t at = link(off);
    const char *link_str = at != 0 ? reinterpret_cast<const char *>(bytes_ + at + 4) : nullptr;
    if (kqfsutil_debug_level >= 4) {
        if (link_str != nullptr) {
            debug_print(4, "%s\t%s -> %s/%s\n", type_letter(type(off)), name, link_str, name);
        } else {
            debug_print(4, "%s\t%s\n", type_letter(type(off)), name);
        }
    }
    if (link_str != nullptr && area_root != nullptr) {
        std::string file =
            std::string(area_root) + "/" + (link_str + KQFS_MAGIC_PREFIX_LEN) + "/" + name;
        struct stat st;
        if (file.size() >= KQFS_PATH_MAX) {
            // Not checked, so kept: an entry is dropped only when it is
            // known to be lost.
            debug_at(2, "Path too long '%s/.../%s'\n", area_root, name);
        } else if (lstat(file.c_str(), &st) != 0) {
            debug_at(2, "Lost link in 'dirindex' %s\n", file.c_str());
            dropped_++;
            return;
        }
    }
    uint32_t link_len = link_str != nullptr ? get32(bytes_ + at) : 0;
    dirindex_add(type(off), ino(off), name, namelen(off), link_str, link_len);
    if (link_str != nullptr) {
        std::string reference = std::string(link_str) + "/" + name;
        check_package_reference(name, reference.c_str());
    }
}

}  // namespace

// Returns -2 for an invalid index, 0 when nothing was dropped (the loaded state is left for the
// caller), and 1 when entries were dropped. Given output, the remaining entries are then hashed,
// written relative to the working directory and reset, with -1 if writing fails. The bytes must be
// writable, since the check marks them.
int dirindex_check(const char *name, unsigned char *bytes, size_t length, const char *output,
                   const char *area_root) {
    dirindex_reset();
    if (getcwd(current_path, sizeof current_path) == nullptr) current_path[0] = '\0';
    Checker checker(name, bytes, length);
    if (checker.header() != 0 || checker.buckets() != 0) return -2;
    if (checker.start() != 0 && checker.entries(area_root) != 0) return -2;
    if (checker.dropped() == 0) return 0;
    if (output == nullptr) return 1;
    dirindex_hash();
    int result = dirindex_write_file_at(AT_FDCWD, output, 0644);
    if (result != 0) {
        error_report(errno, "can't open '%s'", output);
        dirindex_reset();
        return -1;
    }
    debug_at(4, "Scanned %d entries, %d dirs\n", static_cast<int>(tot), static_cast<int>(dtot));
    debug_at(4, "wrote file %s/%s \n", current_path, output);
    dirindex_reset();
    return 1;
}
