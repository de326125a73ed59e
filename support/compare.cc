/*
 * Compares file contents by mapping equal-sized windows of the files and comparing each pair with
 * memcmp. compareFds orders two descriptors over a given length, comparing only the bytes both
 * files have and then their lengths. compareFiles splits a FileVector against its first record in
 * three passes: it opens missing descriptors and drops records that cannot be opened, moves out
 * records whose recorded size differs, and then walks the windows. Within each window the first
 * record's window is mapped once and every other record's window is mapped in turn. Differing
 * records go to a result vector that is created only when the first one appears.
 */
#include "support/compare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/mmap_window.h"

namespace {

// Bytes of `fd` available for a comparison of `length` bytes; -1 when the
// file cannot be examined.
off_t availableBytes(int fd, off_t length) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    // A file shorter than the requested length is compared only up to its end: a 10-byte file with
    // a length of 20 gives 10.
    return std::min(st.st_size, length);
}

void closeRecord(FileRecord *record) {
    if (record->fd != -1) close(record->fd);
    record->fd = -1;
}

const char *firstName(const FileRecord *record) {
    return record->names.empty() ? "" : record->names.front().c_str();
}

void reportDiffer(const FileRecord *first, const FileRecord *other) {
    fprintf(stderr, "COMPARE FAILED! Files:\n%s\n%s\nare differ.\n", firstName(first),
            firstName(other));
}

// Moves `record` from `vector` into `*result`, creating it when needed.
void moveToResult(FileVector *vector, FileRecord *record, FileVector **result) {
    // The new vector is sized for every record but the first, which is the most that can ever
    // leave `vector`.
    if (*result == nullptr) *result = vectorNew(vector->count - 1);
    vectorPush(*result, record);
    vectorRemove(vector, record);
}

}  // namespace

int compareFds(int fd1, int fd2, off_t length) {
    // A length of zero or less has nothing to compare and counts as equal.
    if (length <= 0) return 0;
    off_t size1 = availableBytes(fd1, length);
    if (size1 < 0) {
        perror("f1");
        return kCompareUnmapped;
    }
    off_t size2 = availableBytes(fd2, length);
    if (size2 < 0) {
        perror("f2");
        return kCompareUnmapped;
    }
    // Only the bytes both files have are mapped. For sizes 10 and 20 with a length of 20, the
    // common part is 10 bytes; if those match, the check after the loop returns -1 for the shorter
    // first file.
    off_t common = std::min(size1, size2);
    MappedWindow w1, w2;
    for (off_t offset = 0; offset < common; offset += kMapWindowSize) {
        size_t size = mapWindowLength(offset, common);
        if (w1.map(fd1, offset, size, false) != 0) {
            perror("f1");
            return kCompareUnmapped;
        }
        if (w2.map(fd2, offset, size, false) != 0) {
            perror("f2");
            return kCompareUnmapped;
        }
        int diff = memcmp(w1.data(), w2.data(), size);
        // memcmp compares bytes as unsigned char, so 0x80 against 0x7F yields 1; its result is
        // reduced to -1 or 1.
        if (diff != 0) return diff < 0 ? -1 : 1;
        w2.unmap();
        w1.unmap();
    }
    if (size1 != size2) return size1 < size2 ? -1 : 1;
    return 0;
}

FileVector *compareFiles(FileVector *vector) {
    // `i` advances only when the record stays, because a removal moves the next record to index i.
    for (int i = 0; i < vector->count;) {
        FileRecord *record = vector->records[i];
        if (record->fd == -1 && !record->names.empty()) {
            // O_NOFOLLOW refuses a link at the name, and O_NONBLOCK keeps an open of a FIFO from
            // blocking.
            record->fd = open(firstName(record), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }
        if (record->fd == -1) {
            fprintf(stderr, "Unable to open %s for comparing!\nSkipping this file.\n",
                    firstName(record));
            vectorRemove(vector, record);
            continue;
        }
        i++;
    }
    // When no record could be opened, the vector is empty and nothing differed.
    if (vector->count == 0) return nullptr;

    FileVector *result = nullptr;
    FileRecord *first = vector->records[0];
    // The size comes from the status taken earlier, not from the file now. A file that has shrunk
    // since then fails to map its later windows, which is handled as a mapping failure below.
    off_t length = first->status.st_size;
    for (int i = 1; i < vector->count;) {
        FileRecord *record = vector->records[i];
        // A size mismatch counts as differing without reading any content, so these records are
        // reported before any content difference.
        if (record->status.st_size != length) {
            reportDiffer(first, record);
            moveToResult(vector, record, &result);
            continue;
        }
        i++;
    }

    MappedWindow head, other;
    // The walk stops early once only the first record is left to compare against.
    for (off_t offset = 0; offset < length && vector->count > 1; offset += kMapWindowSize) {
        size_t size = mapWindowLength(offset, length);
        if (head.map(first->fd, offset, size, false) != 0) {
            fprintf(stderr, "%s: %s\n", firstName(first), strerror(errno));
            // A failure on the first record leaves nothing to compare against: every remaining
            // descriptor is closed, and vectorFree releases the records already moved to the
            // result, so the caller gets nullptr and an empty vector.
            for (int i = 0; i < vector->count; i++) closeRecord(vector->records[i]);
            vector->count = 0;
            vectorFree(result);
            return nullptr;
        }
        for (int i = 1; i < vector->count;) {
            FileRecord *record = vector->records[i];
            if (other.map(record->fd, offset, size, false) != 0) {
                fprintf(stderr, "%s: %s\n", firstName(record), strerror(errno));
                // A record that cannot be mapped is dropped without being counted as differing.
                closeRecord(record);
                vectorRemove(vector, record);
                continue;
            }
            bool equal = memcmp(head.data(), other.data(), size) == 0;
            // Unmapped right after the comparison, so the single `other` window serves each record
            // in turn.
            other.unmap();
            if (!equal) {
                reportDiffer(first, record);
                moveToResult(vector, record, &result);
                continue;
            }
            i++;
        }
        head.unmap();
    }
    return result;
}
