/*
 * Recognizes magic references and reads and replaces an area's VERSION symlink. It also writes
 * shortcut files and checks references against a configured OS template and package list. The
 * globals ostemplate_prefix and kqpackages_array are read only by check_package_reference(), which
 * accepts everything until both are set. The version link and shortcuts are first built under a
 * temporary name, so the final path is replaced only by a complete object.
 */
#include "src/magic.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kqctl.h"
#include "src/path.h"
#include "support/tempfile.h"

char *ostemplate_prefix = nullptr;
char **kqpackages_array = nullptr;

namespace {

// readlink(2) of `path` into `buf` (`size` >= 1 bytes, zero-filled first):
// at most size - 1 bytes and a NUL.  Returns the length or -1.
int read_link(const std::string &path, char *buf, size_t size) {
    memset(buf, 0, size);
    if (path.size() >= KQFS_PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // Reading at most size - 1 bytes keeps room for the NUL. A longer target is cut without error:
    // 150 bytes into a 4-byte buffer give 3.
    ssize_t n = readlink(path.c_str(), buf, size - 1);
    if (n < 0) return -1;
    buf[n] = '\0';
    return static_cast<int>(n);
}

const char *skip_slashes(const char *p) {
    while (*p == '/') p++;
    return p;
}

}  // namespace

bool is_magic_reference(const char *text) {
    return text != nullptr && strncmp(text, KQFS_MAGIC_PREFIX, KQFS_MAGIC_PREFIX_LEN) == 0;
}

bool is_cache_reference(const char *reference) {
    // The "vc" test looks past all leading slashes, so five or more slashes still count as a cache
    // reference.
    return is_magic_reference(reference) && strncmp(skip_slashes(reference), "vc", 2) == 0;
}

int fs_version_of_area(const char *private_path) {
    if (private_path == nullptr) return -1;
    std::string link = private_path;
    // Layouts 4 and above keep the link under fs/. Any lower or negative answer reads it in the
    // area itself.
    if (kqctl_env_layout_version(private_path) >= 4) link += "/fs";
    link += "/VERSION";
    char target[KQFS_VERSION_MAX + 1];
    if (read_link(link, target, sizeof target) < 0) {
        error_report(errno, "Can't read kqfs version link '%s'", link.c_str());
        return -3;
    }
    // Eight bytes: the version and its terminating NUL.
    if (memcmp(target, "005.004", 8) == 0) return 4;
    // The zero-filled buffer makes the 8-byte compare include the NUL: "005.0040" differs from
    // "005.004" at the eighth byte and sorts after, giving 0, while "005.002" sorts before and
    // gives 2.
    int order = memcmp(target, "005.003", 8);
    if (order == 0) return 3;
    if (order < 0) return 2;
    return 0;
}

int read_version_link(const char *dir, char *buf, size_t size) {
    std::string link = std::string(dir) + "/VERSION";
    // The buffer handed to read_link is capped at 101 bytes, so at most 100 characters are read.
    size_t cap = size < KQFS_VERSION_MAX + 1 ? size : KQFS_VERSION_MAX + 1;
    int n = read_link(link, buf, cap);
    if (n < 0) error_report(errno, "Can't read version kqfs '%s'", link.c_str());
    return n;
}

void write_version_link(const char *dir, const char *version) {
    char *link = join_path('/', dir, "VERSION");
    char *temp = link != nullptr ? join_path3('.', link, "bak", "bak") : nullptr;
    if (temp == nullptr) {
        error(1, ENAMETOOLONG, "can't create temprorary symlink '%s'",
              (std::string(dir) + "/VERSION.bak.bak").c_str());
    }
    unlink(temp);  // left behind by a writer that stopped before its rename
    if (symlink(version, temp) != 0) error(1, errno, "can't create temprorary symlink '%s'", temp);
    // rename() replaces VERSION in one step. On failure errno is saved before unlink() can change
    // it, and the temporary link is removed so only VERSION is left.
    if (rename(temp, link) != 0) {
        int saved = errno;
        unlink(temp);
        error(1, saved, "can't rename symlink '%s' to '%s'", temp, link);
    }
    free(temp);
    free(link);
}

int write_shortcut(const char *path, const char *content, size_t length,
                   const struct stat *status) {
    if (strlen(path) + 1 + kTempSuffixLength >= KQFS_PATH_MAX) {
        error_report(ENAMETOOLONG, "Can't create shortcut '%s'", path);
        return 1;
    }
    TempFile file;
    if (file.create(AT_FDCWD, std::string(path) + "-", 0600) != 0) {
        error_report(errno, "Can't create shortcut '%s'", path);
        return 1;
    }
    // Content, owner, mode and times are given to the temporary file, and
    // only the complete shortcut replaces `path`.
    int fd = file.fd();
    const char *failure = nullptr;  // what failed, for the warning "<failure> '<path>'"
    // Only the seconds of the access and modification times are carried, with nanoseconds set to
    // 0.
    struct timespec times[2] = {{status->st_atime, 0}, {status->st_mtime, 0}};
    if (write_all(fd, content, length) != 0) {
        failure = "Can't write shortcut";
    } else if (fchown(fd, status->st_uid, status->st_gid) != 0) {
        failure = "Error chown";
    } else if (fchmod(fd, status->st_mode & 07777) != 0) {
        failure = "Error chmod";
    } else if (futimens(fd, times) != 0) {
        failure = "Error utime";
    }
    // The errno of the first failing step is kept. A failure in close_file() is reported only when
    // nothing failed before it.
    int saved = errno;
    if (file.close_file(0) != 0 && failure == nullptr) {
        failure = "Can't write shortcut";
        saved = errno;
    }
    if (failure != nullptr) {
        file.rollback();
        error_report(saved, "%s '%s'", failure, path);
        return 1;
    }
    // The temporary name is copied out for the warning printed if commit() fails.
    const std::string temp_path = file.name();
    if (file.commit(path, 0) != 0) {
        error_report(errno, "Can't rename '%s' to '%s'", temp_path.c_str(), path);
        return 1;
    }
    return 0;
}

int check_package_reference(const char *entry_name, const char *reference) {
    if (kqpackages_array == nullptr || ostemplate_prefix == nullptr) return 0;
    if (!is_magic_reference(reference) || is_cache_reference(reference)) return 0;
    const char *name = entry_name != nullptr ? entry_name : "";
    const char *p = skip_slashes(reference);
    size_t prefix_len = strlen(ostemplate_prefix);
    if (strncmp(p, ostemplate_prefix, prefix_len) != 0) {
        debug_at(2, "Pointer %s link to wrong os template: %s\n", name, reference);
        return 1;
    }
    // Slashes after the prefix are skipped, so "x86_64//glibc-2.5" matches.
    p = skip_slashes(p + prefix_len);
    for (char **package = kqpackages_array; *package != nullptr; package++) {
        size_t len = strlen(*package);
        // The trailing '/' check keeps "bash-3.2.1/..." and a bare "bash-3.2" from matching
        // package "bash-3.2".
        if (strncmp(p, *package, len) == 0 && p[len] == '/') {
            debug_at(4, "Success: %s\n", reference);
            return 0;
        }
    }
    debug_at(2, "Pointer %s link to wrong package: '%s'\n", name, reference);
    return 1;
}
