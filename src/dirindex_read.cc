// Mapping an index file and reading the link strings of its entries.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/dirindex.h"
#include "src/tree_entries.h"
#include "support/fd.h"

namespace {

// Largest index read (an index of the largest directories is far smaller).
constexpr off_t kMaxIndexBytes = off_t{256} << 20;

}  // namespace

unsigned char *dirindex_map_at(int dirfd, const char *name, const char *display, struct stat *st) {
    UniqueFd fd(kqfs::open_regular_at(dirfd, name, st));
    if (!fd.valid()) {
        warn_report(errno, "can't open dirindex file '%s'", display);
        return nullptr;
    }
    if (fstat(fd.get(), st) != 0) {
        warn_report(errno, "can't fstat dirindex file '%s'", display);
        return nullptr;
    }
    // A private copy: the check marks entries in it, never in the file.
    // The content is read into anonymous memory rather than mapped from
    // the file, so a file that the container shrinks meanwhile can't fault
    // the reader; an index beyond kMaxIndexBytes is refused.
    if (st->st_size <= 0 || st->st_size > kMaxIndexBytes) {
        warn_report(st->st_size <= 0 ? EINVAL : EFBIG, "can't mmap dirindex file '%s'", display);
        return nullptr;
    }
    size_t length = static_cast<size_t>(st->st_size);
    void *bytes = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes == MAP_FAILED) {
        warn_report(errno, "can't mmap dirindex file '%s'", display);
        return nullptr;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd.get(), static_cast<char *>(bytes) + done, length - done,
                          static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            warn_report(n < 0 ? errno : EIO, "can't mmap dirindex file '%s'", display);
            munmap(bytes, length);
            return nullptr;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<unsigned char *>(bytes);
}

unsigned char *dirindex_map(const char *path, struct stat *st) {
    return dirindex_map_at(AT_FDCWD, path, path, st);
}

void dirindex_unmap(unsigned char *bytes, size_t length, const char *display) {
    if (bytes == nullptr) return;
    if (munmap(bytes, length) != 0) warn_report(errno, "can't munmap dirindex file '%s'", display);
}

char **read_dirindex_links_at(int dirfd, const char *name, const char *display) {
    struct stat st;
    unsigned char *bytes = dirindex_map_at(dirfd, name, display, &st);
    if (bytes == nullptr) return nullptr;
    size_t length = static_cast<size_t>(st.st_size);
    int checked = dirindex_check(display, bytes, length, nullptr, nullptr);
    dirindex_unmap(bytes, length, display);
    if (checked < 0) {
        dirindex_reset();
        return nullptr;
    }
    size_t count = 0;
    for (struct dirindex_dentry *e = dlist; e != nullptr; e = e->next) {
        if (e->link != nullptr) count++;
    }
    auto **links = static_cast<char **>(zalloc_or_die((count + 1) * sizeof(char *)));
    size_t i = 0;
    for (struct dirindex_dentry *e = dlist; e != nullptr; e = e->next) {
        if (e->link == nullptr) continue;
        size_t size = e->link->len + 1 + e->namelen + 1;
        links[i] = static_cast<char *>(zalloc_or_die(size));
        memcpy(links[i], e->link->str, e->link->len);
        links[i][e->link->len] = '/';
        memcpy(links[i] + e->link->len + 1, e->name, e->namelen);
        i++;
    }
    dirindex_reset();
    return links;
}

char **read_dirindex_links(const char *path) {
    return read_dirindex_links_at(AT_FDCWD, path, path);
}

void free_dirindex_links(char **links) {
    if (links == nullptr) return;
    for (char **p = links; *p != nullptr; p++) free(*p);
    free(links);
}
