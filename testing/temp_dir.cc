#include "testing/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace kqtest {

namespace {

// Removes what directory `dir` (device `dev`) holds, through descriptors so
// that no path length limits the depth; a directory of another device (a
// mount point) is left, as is the content of a link's target.  Closes `dir`.
void remove_contents(int dir, dev_t dev) {
    DIR *stream = fdopendir(dir);
    if (stream == nullptr) {
        close(dir);
        return;
    }
    std::vector<std::string> subdirs;
    while (struct dirent *e = readdir(stream)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            unlinkat(dir, name.c_str(), 0);
        } else if (st.st_dev == dev) {
            subdirs.push_back(name);
        }
    }
    for (const std::string &name : subdirs) {
        int sub = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) remove_contents(sub, dev);
        unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    }
    closedir(stream);
}

}  // namespace

TempDir::TempDir(const std::string &base, const std::string &prefix) {
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    char *made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr) << "mkdtemp below " << base;
    if (made != nullptr) path_ = made;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    int dir = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (dir < 0) return;
    if (fstat(dir, &st) != 0) {
        close(dir);
        return;
    }
    remove_contents(dir, st.st_dev);
    rmdir(path_.c_str());
}

}  // namespace kqtest
