// Test helper: removes a directory tree of any depth.  The removal
// helpers of the tests go by paths, which a tree deeper than 4096 bytes
// defeats; this one descends through directory descriptors and never
// follows a link.
#ifndef KQ_UNCACHE_TEST_REMOVE_TREE_H_
#define KQ_UNCACHE_TEST_REMOVE_TREE_H_

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace uncachetest {

// Removes everything below the directory `dirfd` (which stays open).
// Returns false when something could not be removed.
inline bool EmptyDirectory(int dirfd) {
    int fd = dup(dirfd);
    if (fd < 0) return false;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    rewinddir(dir);
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    bool ok = true;
    for (const std::string &name : names) {
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                ok = false;
                continue;
            }
            ok = EmptyDirectory(sub) && ok;
            close(sub);
            ok = unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
        } else {
            ok = unlinkat(dirfd, name.c_str(), 0) == 0 && ok;
        }
    }
    return ok;
}

// Removes the entry `name` of the directory `parent` with all it holds.
inline bool RemoveTree(const std::string &parent, const std::string &name) {
    int dirfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return false;
    int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = sub >= 0 && EmptyDirectory(sub);
    if (sub >= 0) close(sub);
    ok = unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
    close(dirfd);
    return ok;
}

}  // namespace uncachetest

#endif  // KQ_UNCACHE_TEST_REMOVE_TREE_H_
