// Helpers of the directory index tests: hand-built index bytes, the
// writer's output for the current state, and index files of directories.
#ifndef KQ_SRC_DIRINDEX_TESTING_H_
#define KQ_SRC_DIRINDEX_TESTING_H_

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "src/dirindex.h"
#include "support/md5.h"

namespace kqfs_test {

using Bytes = std::vector<unsigned char>;

inline void Put32(Bytes *b, size_t at, uint32_t v) {
    if (b->size() < at + 4) b->resize(at + 4, 0);
    for (int i = 0; i < 4; i++) (*b)[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint32_t Get32(const Bytes &b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Writes one entry's fixed part and name at `at`.
inline void PutEntry(Bytes *b, size_t at, uint8_t type, uint8_t flags, const std::string &name,
                     uint32_t reclen, uint32_t ino, uint32_t link) {
    if (b->size() < at + 16 + ((name.size() + 4) & ~size_t{3})) {
        b->resize(at + 16 + ((name.size() + 4) & ~size_t{3}), 0);
    }
    (*b)[at] = type;
    (*b)[at + 1] = flags;
    (*b)[at + 2] = static_cast<unsigned char>(name.size());
    (*b)[at + 3] = static_cast<unsigned char>(name.size() >> 8);
    Put32(b, at + 4, reclen);
    Put32(b, at + 8, ino);
    Put32(b, at + 12, link);
    memcpy(b->data() + at + 16, name.data(), name.size());
}

// A link record at `at`: length, string, NUL, padding.
inline void PutRecord(Bytes *b, size_t at, const std::string &link) {
    Put32(b, at, static_cast<uint32_t>(link.size()));
    size_t end = at + 4 + ((link.size() + 4) & ~size_t{3});
    if (b->size() < end) b->resize(end, 0);
    memcpy(b->data() + at + 4, link.data(), link.size());
}

// The first 4 bytes of the MD5 of the file with the checksum field zeroed.
inline void FixChecksum(Bytes *b) {
    Put32(b, 16, 0);
    Md5Context md5;
    unsigned char digest[kMd5DigestSize];
    md5Init(&md5);
    md5Update(&md5, b->data(), b->size());
    md5Final(digest, &md5);
    memcpy(b->data() + 16, digest, 4);
}

constexpr char kLink[] = "////tpl/pkg/usr";  // 15 bytes

// A valid index of three entries in one chain, laid out by hand:
//   "a"  regular file without link, inode 11
//   "b"  regular file with link kLink (its record follows the name)
//   "c"  directory with the same link (pointing back at b's record)
// The hash table has `buckets` slots; the chain hangs from slot 0.  With
// one bucket this is exactly what the writer makes of the same entries.
inline Bytes HandIndex(uint32_t buckets = 1) {
    Bytes b;
    const uint32_t a = 20 + 4 * buckets;  // first entry right after the table
    const uint32_t bb = a + 20;           // 16 + "a\0" padded to 4
    const uint32_t rec = bb + 20;         // b's record after its name
    const uint32_t c = rec + 20;          // 4 + "////tpl/pkg/usr\0" (16)
    Put32(&b, 0, DIRINDEX_SIGNATURE);
    Put32(&b, 4, a);
    Put32(&b, 8, 1);  // dtot
    Put32(&b, 12, buckets);
    for (uint32_t i = 0; i < buckets; i++) Put32(&b, 20 + 4 * i, i == 0 ? a : 0);
    PutEntry(&b, a, 8, 0, "a", bb - a, 22, 0);
    PutEntry(&b, bb, 8, 0, "b", c - bb, 67, rec);
    PutRecord(&b, rec, kLink);
    PutEntry(&b, c, 4, DIRINDEX_LAST_IN_BUCKET | DIRINDEX_EOF, "c", 20, 111, rec);
    FixChecksum(&b);
    return b;
}

// The entries of HandIndex() added to a fresh state, in the same order.
inline void HandState() {
    dirindex_reset();
    dirindex_add(8, 22, "a", 1, nullptr, 0);
    dirindex_add(8, 67, "b", 1, kLink, strlen(kLink));
    dirindex_add(4, 111, "c", 1, kLink, strlen(kLink));
}

// What dirindex_write() makes of the current state (empty on failure).
inline Bytes Written() {
    int fd = memfd_create("dirindex", MFD_CLOEXEC);
    if (fd < 0) return {};
    Bytes out;
    if (dirindex_write(fd) == 0) {
        off_t size = lseek(fd, 0, SEEK_END);
        out.resize(static_cast<size_t>(size));
        if (pread(fd, out.data(), out.size(), 0) != size) out.clear();
    }
    close(fd);
    return out;
}

// Writes the index file "._kqlnk_." of directory `dir` listing `entries`
// (name -> link text, "" for none) as regular files of inode `ino`, and
// marks `dir` as indexed (mode 04755).  The index state is left empty.
// 0, or -1 when a step failed.
inline int WriteIndexed(const std::string &dir, const std::map<std::string, std::string> &entries,
                        uint32_t ino) {
    dirindex_reset();
    for (const auto &[name, link] : entries) {
        dirindex_add(8, ino, name.c_str(), name.size(), link.empty() ? nullptr : link.c_str(), link.size());
    }
    int fd = open((dir + "/._kqlnk_.").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int result = fd >= 0 && dirindex_write(fd) == 0 ? 0 : -1;
    if (fd >= 0 && close(fd) != 0) result = -1;
    dirindex_reset();
    if (result == 0 && chmod(dir.c_str(), 04755) != 0) result = -1;
    return result;
}

// dirindex_check() on a copy of `b` (the check changes its input).
inline int Check(const Bytes &b, const char *output = nullptr, const char *area_root = nullptr) {
    Bytes copy = b;
    return dirindex_check("index", copy.data(), copy.size(), output, area_root);
}

// The names of the loaded entries, in list order.
inline std::vector<std::string> LoadedNames() {
    std::vector<std::string> names;
    for (struct dirindex_dentry *e = dlist; e != nullptr; e = e->next) names.push_back(e->name);
    return names;
}

}  // namespace kqfs_test

#endif  // KQ_SRC_DIRINDEX_TESTING_H_
