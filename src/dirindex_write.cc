// Writing the in-memory state as an index file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "src/dirindex.h"
#include "support/md5.h"
#include "support/tempfile.h"

namespace {

// Stores `value` little-endian in the four bytes at `at`, so 0x11223344 becomes 44 33 22 11. It
// writes through data() unchecked, so the image must already reach at + 4.
void put32(std::vector<unsigned char> *image, size_t at, uint32_t value) {
    unsigned char *p = image->data() + at;
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

// The whole file for the state, or false (nothing changed but the pool
// offsets) when an entry would not fit a page.
bool build_image(std::vector<unsigned char> *image) {
    // When no bucket table exists yet, dirindex_hash() is called to make one before `ht` and
    // `prime` are read.
    if (ht == nullptr) dirindex_hash();
    // A pool offset of 0 means "record not yet written in this image", so the first entry using
    // each link string writes its record. This reset is why a refused build still changes the
    // offsets.
    for (struct dirindex_pool_node *node = pool; node != nullptr; node = node->next)
        node->offset = 0;
    emitted = 0;
    // Header and bucket table start zero-filled. Entries are appended after them, and the `start`
    // field and bucket heads are patched in later.
    image->assign(DIRINDEX_HEADER_SIZE + 4 * static_cast<size_t>(prime), 0);
    put32(image, 0, DIRINDEX_SIGNATURE);
    put32(image, 8, dtot);
    put32(image, 12, prime);

    // The entry written last carries the end-of-file flag.
    struct dirindex_dentry *last = nullptr;
    // Buckets are emitted in index order, so the tail of the highest nonempty bucket is the last
    // entry written.
    for (uint32_t b = 0; b < prime; b++) {
        if (ht[b].tail != nullptr) last = ht[b].tail;
    }
    size_t previous = 0;  // the first patch lands on the header's `start`
    for (uint32_t b = 0; b < prime; b++) {
        ht_emit[b] = 0;
        for (struct dirindex_dentry *e = ht[b].head; e != nullptr; e = e->hash_next) {
            // Only the first entry of a shared link string carries its record. Later ones point
            // back at that offset, so "b" and "c" in the hand-built test share one record.
            bool carries = e->link != nullptr && e->link->offset == 0;
            uint32_t size = dirindex_entry_size(e->namelen, carries, carries ? e->link->len : 0);
            if (size > DIRINDEX_PAGE) {
                debug_at(1, "too long entry '%s'\n", e->name);
                return false;
            }
            // An entry that would cross a page end is moved to the next page, e.g. 100 bytes at
            // 4000 go to 4096. resize() zero-fills the gap.
            uint32_t off = dirindex_place(static_cast<uint32_t>(image->size()), size);
            image->resize(off + static_cast<size_t>(size), 0);
            // Room for the name and at least one NUL, rounded to 4: namelen 4 or 5 takes 8.
            uint32_t name_space = (e->namelen + 4u) & ~3u;
            if (carries) {
                e->link->offset = off + DIRINDEX_DENTRY_SIZE + name_space;
                put32(image, e->link->offset, e->link->len);
                memcpy(image->data() + e->link->offset + 4, e->link->str, e->link->len);
            }
            uint8_t flags = 0;
            if (e->hash_next == nullptr) flags |= DIRINDEX_LAST_IN_BUCKET;
            if (e == last) flags |= DIRINDEX_EOF;
            unsigned char *p = image->data() + off;
            p[0] = e->type;
            p[1] = flags;
            p[2] = static_cast<unsigned char>(e->namelen);
            p[3] = static_cast<unsigned char>(e->namelen >> 8);
            put32(image, off + 8, e->ino);
            put32(image, off + 12, e->link != nullptr ? e->link->offset : 0);
            memcpy(p + DIRINDEX_DENTRY_SIZE, e->name, e->namelen);
            if (e == ht[b].head) ht_emit[b] = off;
            // Each entry's +4 field holds the distance to the next entry. The first write, with
            // `previous` 0, puts the first entry's absolute offset into the header. With no
            // entries `start` stays 0.
            put32(image, previous + 4, off - static_cast<uint32_t>(previous));
            previous = off;
            emitted++;
        }
    }
    // The last entry's distance reaches exactly the end of the image.
    if (emitted > 0) put32(image, previous + 4, static_cast<uint32_t>(image->size() - previous));
    for (uint32_t b = 0; b < prime; b++) put32(image, DIRINDEX_HEADER_SIZE + 4 * b, ht_emit[b]);

    Md5Context md5;
    unsigned char digest[kMd5DigestSize];
    md5Init(&md5);
    md5Update(&md5, image->data(), image->size());
    md5Final(digest, &md5);
    // The digest is taken while bytes 16..19 are still zero, and only its first four bytes are
    // kept.
    memcpy(image->data() + 16, digest, 4);
    return true;
}

}  // namespace

// Writes from offset 0 and then truncates, so a longer previous file leaves no tail. A refused
// build writes nothing and returns -1 with EFBIG.
int dirindex_write(int fd) {
    std::vector<unsigned char> image;
    if (!build_image(&image)) {
        errno = EFBIG;
        return -1;
    }
    if (pwrite_all(fd, image.data(), image.size(), 0) != 0) return -1;
    return ftruncate(fd, static_cast<off_t>(image.size())) == 0 ? 0 : -1;
}

// The index is written completely into a temporary file in `dirfd`, and only then is `name` given
// to commit().
int dirindex_write_file_at(int dirfd, const char *name, mode_t mode) {
    if (strlen(name) + 8 >= KQFS_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    TempFile temp;
    if (temp.create(dirfd, std::string(name) + ".", mode) != 0 || dirindex_write(temp.fd()) != 0) {
        return -1;  // the temporary file goes with `temp`
    }
    return temp.commit(name, 0);
}
