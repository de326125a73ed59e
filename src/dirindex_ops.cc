// Pruning and copying index files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "src/dirindex.h"
#include "src/relink.h"
#include "src/tree_entries.h"
#include "support/fd.h"

namespace {

// Mode of a copied index file when it is created.
constexpr mode_t kCopyMode = 0770;

// Copies the regular file `name` of `src_dirfd` to `dest_name` of
// `dst_dirfd` in blocks of 1024 bytes.  0 or -1.
int copy_bytes(int src_dirfd, const char *name, int dst_dirfd, const char *dest_name) {
    // open_regular_at fills st for the source; the stat is not used further.
    struct stat st;
    UniqueFd in(kqfs::open_regular_at(src_dirfd, name, &st));
    if (!in.valid()) return -1;
    // O_NOFOLLOW makes the open fail when dest_name is a symlink, and O_TRUNC replaces any earlier
    // content; kCopyMode is reduced by the umask.
    UniqueFd out(openat(dst_dirfd, dest_name,
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        kCopyMode));
    if (!out.valid()) return -1;
    char block[1024];
    while (true) {
        ssize_t n = read(in.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        // write can accept fewer bytes than asked, so each block is written in pieces until all n
        // bytes are out.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out.get(), block + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return -1;
            done += w;
        }
    }
    // release hands the descriptor over so it is closed exactly once, and a failed close counts as
    // a failed copy.
    return close(out.release()) == 0 ? 0 : -1;
}

// Re-writes the loaded link strings from one UUID to the other.
void relink_pool(const char *src_uuid, const char *dst_uuid) {
    // Links are kept once per distinct string, so rewriting one node changes every entry that
    // shares it.
    for (struct dirindex_pool_node *node = pool; node != nullptr; node = node->next) {
        std::string changed;
        // Only a result of 1 means the reference named src_uuid; any other result leaves the node
        // unchanged.
        if (relink_cache_reference(std::string(node->str, node->len), src_uuid, dst_uuid,
                                   &changed) != 1) {
            continue;
        }
        // Relies on dirindex_copy_at having refused UUIDs of unequal length.
        memcpy(node->str, changed.data(), node->len);  // the same length
    }
}

}  // namespace

int dirindex_prune(const char *directory, const char *index_name, const char *output_name,
                   const char *area_root) {
    // The directory becomes the working directory during the check, so a relative output_name is
    // created there.
    kqfs::WorkingDir cwd;
    UniqueFd dir(open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || !cwd.valid() || fchdir(dir.get()) != 0) {
        error_report(errno, "can't open '%s'", directory);
        return -1;
    }
    struct stat st;
    unsigned char *bytes = dirindex_map_at(dir.get(), index_name, index_name, &st);
    int result = -1;
    // A map failure, such as a missing index, leaves the result at -1.
    if (bytes != nullptr) {
        result = dirindex_check(index_name, bytes, static_cast<size_t>(st.st_size), output_name,
                                area_root);
        dirindex_unmap(bytes, static_cast<size_t>(st.st_size), index_name);
    }
    // The old working directory is restored on every path; a failed restore is reported but leaves
    // the result unchanged.
    if (cwd.restore() != 0) error_report(errno, "can't chdir to '%s'", cwd.path().c_str());
    return result;
}

int dirindex_copy_at(int src_dirfd, const char *index_name, int dst_dirfd, const char *dest_name,
                     const char *src_uuid, const char *dst_uuid, const char *dir_text) {
    // Without both UUIDs the bytes are copied unchecked, so the copy is identical to the source.
    if (src_uuid == nullptr || dst_uuid == nullptr) {
        if (copy_bytes(src_dirfd, index_name, dst_dirfd, dest_name) != 0) {
            error_report(errno, "can't copy dirindex file '%s/%s'", dir_text, index_name);
            return -1;
        }
        return 0;
    }
    if (strlen(src_uuid) != strlen(dst_uuid)) {
        error_report(0, "Source and destination UUID length are not equal");
        return -1;
    }
    struct stat st;
    // Only a regular file smaller than the header is caught here; a failed fstatat or another file
    // type falls through to dirindex_map_at, which reports it.
    if (fstatat(src_dirfd, index_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_size < static_cast<off_t>(DIRINDEX_HEADER_SIZE)) {
        warn_report(0, "Truncated... '%s/%s'", dir_text, index_name);
        return -1;
    }
    unsigned char *bytes = dirindex_map_at(src_dirfd, index_name, index_name, &st);
    if (bytes == nullptr) {
        warn_report(errno, "can't open '%s/%s'", dir_text, index_name);
        return -1;
    }
    size_t length = static_cast<size_t>(st.st_size);
    // The check loads the entries and their links into the global state that relink_pool and the
    // writer then use.
    int checked = dirindex_check(index_name, bytes, length, nullptr, nullptr);
    dirindex_unmap(bytes, length, index_name);
    if (checked < 0) {
        warn_report(0, "ERROR: corrupted index header '%s/%s'", dir_text, index_name);
        // The partly loaded state is cleared so the next caller starts empty.
        dirindex_reset();
        return -1;
    }
    relink_pool(src_uuid, dst_uuid);
    // Written from the loaded entries: the copy holds only what was checked.
    int result = dirindex_write_file_at(dst_dirfd, dest_name, kCopyMode);
    if (result != 0) warn_report(errno, "can't open '%s/%s'", dir_text, dest_name);
    dirindex_reset();
    return result == 0 ? 0 : -1;
}

int dirindex_copy(const char *index_name, const char *dest_name, const char *src_uuid,
                  const char *dst_uuid) {
    // The path only labels messages; if getcwd fails, it stays empty.
    char cwd[KQFS_PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    return dirindex_copy_at(AT_FDCWD, index_name, AT_FDCWD, dest_name, src_uuid, dst_uuid, cwd);
}
