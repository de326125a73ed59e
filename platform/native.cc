// Native backend: the container platform's own kernel requests.  Results
// are the kernel's, passed on unchanged.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

// These static_asserts pin the request numbers from platform.h to the ioctl encoding of type 0xAA
// with numbers 2, 4, 5, 6 and 7, the last three carrying a pointer argument. A changed header then
// fails to compile instead of sending different requests.
static_assert(VEFS_SET_MARK == _IO(0xAA, 2), "VEFS_SET_MARK");
static_assert(VEFS_CHECK_MARK == _IO(0xAA, 4), "VEFS_CHECK_MARK");
static_assert(VEFS_REPLACE_MARKED == _IOW(0xAA, 5, char *), "VEFS_REPLACE_MARKED");
static_assert(VEFS_CREATE_MFILE == _IOW(0xAA, 6, char *), "VEFS_CREATE_MFILE");
static_assert(VEFS_CACHE_MARKED == _IOW(0xAA, 7, char *), "VEFS_CACHE_MARKED");

// Each wrapper issues the request on the given descriptor and returns ioctl's result, -1 with
// errno on failure. The tests show ENOTTY where the kernel lacks the platform.
int vefs_set_mark(int fd) { return ioctl(fd, VEFS_SET_MARK); }

int vefs_check_mark(int fd) { return ioctl(fd, VEFS_CHECK_MARK); }

int vefs_cache_marked(int fd, const char *link_text) { return ioctl(fd, VEFS_CACHE_MARKED, link_text); }

int vefs_replace_marked(int fd, const char *path) { return ioctl(fd, VEFS_REPLACE_MARKED, path); }

int vefs_create_mfile(int dirfd, const VefsMfileRecord *record) {
    return ioctl(dirfd, VEFS_CREATE_MFILE, record);
}

int platform_lchmod(const char *path, unsigned int mode) {
    return static_cast<int>(syscall(SYS_KQ_LCHMOD, path, mode));
}

int platform_lutime(const char *path, const struct utimbuf *times) {
    return static_cast<int>(syscall(SYS_KQ_LUTIME, path, times));
}

// The path is a container root when its file system's magic is KQFS_SUPER_MAGIC. *is_root is
// written only when statfs succeeds.
int platform_is_container_root(const char *path, int *is_root) {
    struct statfs fs;
    if (statfs(path, &fs) != 0) return -1;
    *is_root = static_cast<long>(fs.f_type) == KQFS_SUPER_MAGIC ? 1 : 0;
    return 0;
}

int platform_open(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }

// A null name, or any name that is not a single entry name, is refused before openat. A name
// therefore cannot climb out of dirfd or reach into a subdirectory; "", ".", "..", "../f" and "f/"
// all give EINVAL.
int platform_openat(int dirfd, const char *name, int flags, mode_t mode) {
    if (name == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!platform_is_entry_name(name)) {
        errno = EINVAL;
        return -1;
    }
    return openat(dirfd, name, flags, mode);
}
