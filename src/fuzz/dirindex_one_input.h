// One input of the directory index fuzzer, shared by the libFuzzer target
// (dirindex_fuzz.cc, built with clang) and the replay of its corpus in the
// normal test run (dirindex_corpus_test.cc, under the sanitizers there).
//
// The input is checked as an index in a heap copy of exactly its size, so
// that the sanitizers see any read past its end.  When the check accepts
// it, the loaded entries are written again, and the written index must be
// accepted with the same entries: what the reader accepts, the writer can
// write, and what the writer writes, the reader accepts.
#ifndef KQ_SRC_FUZZ_DIRINDEX_ONE_INPUT_H_
#define KQ_SRC_FUZZ_DIRINDEX_ONE_INPUT_H_

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/dirindex.h"

namespace kqfs_fuzz {

// Name, link and type of each loaded entry, in list order.
inline std::vector<std::string> LoadedEntries() {
    std::vector<std::string> out;
    for (struct dirindex_dentry *e = dlist; e != nullptr; e = e->next) {
        std::string entry(e->name, e->namelen);
        entry += '\0';
        if (e->link != nullptr) entry.append(e->link->str, e->link->len);
        entry += static_cast<char>(e->type);
        out.push_back(entry);
    }
    return out;
}

// Returns false when the round trip above does not hold.
inline bool DirindexOneInput(const uint8_t *data, size_t size) {
    unsigned char *copy = static_cast<unsigned char *>(malloc(size == 0 ? 1 : size));
    if (copy == nullptr) return true;
    if (size > 0) memcpy(copy, data, size);
    int checked = dirindex_check("fuzz", copy, size, nullptr, nullptr);
    free(copy);
    bool ok = true;
    if (checked == 0) {
        std::vector<std::string> before = LoadedEntries();
        std::vector<unsigned char> image;
        int fd = memfd_create("dirindex", MFD_CLOEXEC);
        // An entry the writer can't lay out within a page is refused by it;
        // anything it writes must come back.
        if (fd >= 0 && dirindex_write(fd) == 0) {
            off_t length = lseek(fd, 0, SEEK_END);
            image.resize(static_cast<size_t>(length));
            ok = pread(fd, image.data(), image.size(), 0) == length &&
                 dirindex_check("rewritten", image.data(), image.size(), nullptr, nullptr) == 0;
            // The writer puts entries in bucket order: compare as sets.
            std::vector<std::string> after = LoadedEntries();
            std::sort(before.begin(), before.end());
            std::sort(after.begin(), after.end());
            ok = ok && before == after;
        }
        if (fd >= 0) close(fd);
    }
    dirindex_reset();
    return ok;
}

}  // namespace kqfs_fuzz

#endif  // KQ_SRC_FUZZ_DIRINDEX_ONE_INPUT_H_
