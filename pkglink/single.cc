// Single-package mode: re-linking a container against the files of one
// package directory (template_dir/name/version/arch/package) without a
// table and without limits.
#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pkglink/container_files.h"
#include "pkglink/package_relink.h"
#include "pkglink/pkgset.h"
#include "pkglink/unmounted.h"
#include "support/compare.h"
#include "support/config.h"
#include "support/fd.h"
#include "support/message.h"
#include "support/stacks.h"

namespace {

// Re-links the container file at root-relative `path` to the package file
// `package_path` (its lstat in `package_st`) when they are identical.
void relink_one(const PkglinkRun &run, const PrivateRoot &private_root, const std::string &package,
                const std::string &package_path, const struct stat &package_st, const std::string &path) {
    struct stat st;
    if (private_root.lstat_entry(path, &st) != 0) {
        if (errno != ENOENT) perror(path.c_str());
        return;
    }
    if (!is_candidate(st, run.kqfs_class)) return;
    if (st.st_size != package_st.st_size || st.st_nlink >= 2) return;

    UniqueFd package_fd(open(package_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!package_fd.valid()) {
        if (!quiet) {
            fprintf(stderr, "Unable to open %s for processing!\nSkipping this file.\n", package_path.c_str());
        }
        return;
    }
    char package_digest[kSizeMd5DigestSize];
    if (sizeMd5Digest(package_fd.get(), package_digest, package_st.st_size) != 0) {
        perror(package_path.c_str());
        return;
    }
    std::string root = root_path(run, path);
    UniqueFd fd;
    struct stat file_st;
    char digest[kSizeMd5DigestSize];
    // A test run mounts nothing: a container that is not mounted is read
    // from its private area.
    int opened = run.test && !run.mounted
                     ? open_unmounted(run, private_root, path, st, &fd, &file_st, digest)
                     : open_marked(root, &fd, &file_st, digest);
    if (opened != 0) return;
    if (strcmp(digest, package_digest) != 0) return;
    // Equal digests are confirmed byte for byte unless --md5only.
    if (run.compare_contents && compareFds(fd.get(), package_fd.get(), file_st.st_size) != 0) {
        if (verbose != 0) fprintf(stderr, "File %s was changed. Skipping...\n", root.c_str());
        return;
    }
    package_fd.reset();
    if (run.test) return;  // --test changes nothing, also in this mode
    replace_by_reference(run, fd.get(), root, magic_reference(package, path), file_st.st_mode);
}

// Processes the package directory `dir`: pushes its subdirectories and
// re-links the container's copies of its regular files.
void process_dir(const PkglinkRun &run, const PrivateRoot &private_root, const std::string &dir) {
    std::string package;
    if (package_name_of(dir, 4, &package) != 0) {
        if (!quiet) fprintf(stderr, "Unable to find 'name/version/arch/package' in '%s'\n", dir.c_str());
        return;
    }
    size_t key_start = strlen(template_dir) + 1 + package.size();
    scan_package_dir(dir, [&](int, const char *, const std::string &path, const struct stat &st) {
        relink_one(run, private_root, package, path, st, path.substr(key_start));
    });
}

}  // namespace

void relink_single_package(PkglinkRun *run) {
    PrivateRoot private_root(*run);
    if (!private_root.valid()) perror((run->ve_private + "/root").c_str());
    char *popped;
    while ((popped = popDir()) != nullptr) {
        std::string dir = popped;
        free(popped);
        if (private_root.valid()) process_dir(*run, private_root, dir);
    }
}
