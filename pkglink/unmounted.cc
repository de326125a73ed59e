#include "pkglink/unmounted.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "src/magic.h"
#include "support/beneath.h"
#include "support/config.h"
#include "support/message.h"

namespace {

// Flags of every read: never blocks on an entry swapped for a FIFO.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK;

// Opens with O_NOATIME where the caller may ask it, so that a test run
// leaves even the access times alone.
template <typename Open>
int open_quietly(Open open_with) {
    int fd = open_with(kReadFlags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = open_with(kReadFlags);
    return fd;
}

// The magic reference the entry `fd` holds, if it is a magic entry: the
// target of a symbolic link, or the content of a regular file with the
// sticky bit.  Returns 1 with the reference in *reference, 0 when the entry
// is an ordinary file, -1 with errno when it cannot be read.
int reference_of(int fd, const struct stat &st, std::string *reference) {
    char text[PATH_MAX];
    ssize_t n;
    if (S_ISLNK(st.st_mode)) {
        n = readlinkat(fd, "", text, sizeof text);
    } else if ((st.st_mode & S_ISVTX) != 0 && st.st_size >= 4 && st.st_size < PATH_MAX) {
        n = pread(fd, text, sizeof text, 0);
    } else {
        return 0;
    }
    if (n < 0) return -1;
    reference->assign(text, static_cast<size_t>(n));
    if (S_ISLNK(st.st_mode) && n == static_cast<ssize_t>(sizeof text)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (!is_magic_reference(reference->c_str())) {
        if (S_ISLNK(st.st_mode)) {
            errno = ELOOP;  // a link the container would follow itself
            return -1;
        }
        return 0;
    }
    if (reference->find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    return 1;
}

// Opens the file below template_dir that `reference` names.
int open_area_file(const std::string &reference) {
    UniqueFd area(open_tree_root(template_dir));
    if (!area.valid()) return -1;
    return open_quietly(
        [&](int flags) { return open_beneath(area.get(), reference.c_str(), flags); });
}

bool same_file_state(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void print_changed(const char *name) {
    if (!quiet) fprintf(stderr, "File %s was changed, Skipping ...\n", name);
}

// Opens what the container shows at `path`.  Returns the descriptor, or -1
// after the message (also when the entry is no longer the one examined).
int open_shown_file(const PrivateRoot &root, const std::string &path, const struct stat &entry,
                    const char *name) {
    bool link = S_ISLNK(entry.st_mode);
    UniqueFd file(link ? root.open_entry(path, O_PATH)
                       : open_quietly([&](int flags) { return root.open_entry(path, flags); }));
    struct stat st;
    if (file.valid() && fstat(file.get(), &st) == 0) {
        if ((st.st_mode & S_IFMT) != (entry.st_mode & S_IFMT) || st.st_dev != entry.st_dev ||
            st.st_ino != entry.st_ino) {
            print_changed(name);
            return -1;
        }
        std::string reference;
        int magic = reference_of(file.get(), st, &reference);
        if (magic == 0) return file.release();
        if (magic > 0) file.reset(open_area_file(reference));
        if (magic > 0 && file.valid()) {
            if (fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) return file.release();
            errno = EINVAL;
        }
    }
    fprintf(stderr, "\nUnable to open %s for processing!\nSkipping this file.\n", name);
    return -1;
}

}  // namespace

int open_unmounted(const PkglinkRun &run, const PrivateRoot &root, const std::string &path,
                   const struct stat &entry, UniqueFd *fd, struct stat *st,
                   char digest[kSizeMd5DigestSize]) {
    const std::string private_name = private_path(run, path);
    const char *name = private_name.c_str();
    UniqueFd file(open_shown_file(root, path, entry, name));
    if (!file.valid()) return -1;
    if (fstat(file.get(), st) != 0) {
        if (!quiet) fprintf(stderr, "\nUnable to stat %s!\nSkipping this file.\n", name);
        return -1;
    }
    if (st->st_nlink >= 2) {
        fprintf(stderr, "\nCaching hardlinks is not supported yet (%s)\n", name);
        return -1;
    }
    if (sizeMd5Digest(file.get(), digest, st->st_size) != 0) {
        perror(name);
        return -1;
    }
    struct stat after;
    if (fstat(file.get(), &after) != 0 || !same_file_state(*st, after)) {
        print_changed(name);
        return -1;
    }
    *fd = std::move(file);
    return 0;
}
