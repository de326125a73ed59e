// Test helper: a template area with named caches and a container private
// area holding magic links into them, in a temporary directory.
#ifndef KQ_UNCACHE_TEST_AREA_H_
#define KQ_UNCACHE_TEST_AREA_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/config.h"
#include "support/fd.h"
#include "testing/test_util.h"

namespace uncachetest {

// Points the global template_dir at this area's template directory for the object's lifetime and
// restores it on destruction; dir_ is declared first, so the temporary directory exists before the
// constructor body uses it.
class TestArea {
  public:
    TestArea() {
        memcpy(saved_template_, template_dir, sizeof saved_template_);
        // The whole buffer was saved first, so the destructor restores it exactly; snprintf
        // truncates a temporary path longer than the buffer.
        snprintf(template_dir, sizeof template_dir, "%s/template", dir_.path().c_str());
        std::filesystem::create_directories(dir_ / "template/kqcaches");
        std::filesystem::create_directories(private_root());
        root_fd_.reset(open(private_root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ~TestArea() { memcpy(template_dir, saved_template_, sizeof saved_template_); }

    std::string path(const std::string &rel) const { return dir_ / rel; }
    std::string private_root() const { return dir_ / "private/root"; }
    int root_fd() const { return root_fd_.get(); }

    // template/kqcaches/CACHE/REL holding `content`.
    std::string cache_file(const std::string &cache, const std::string &rel,
                           const std::string &content) {
        std::string p = dir_ / ("template/kqcaches/" + cache + "/" + rel);
        // rel may contain subdirectories, whose parents are created before the file is written.
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        kqtest::WriteFile(p, content);
        return p;
    }

    // A symbolic link at root-relative `rel` with `target`, owner and times.
    std::string link(const std::string &rel, const std::string &target, uid_t uid = 0,
                     gid_t gid = 0, time_t mtime = 1000000000) {
        std::string p = private_root() + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        EXPECT_EQ(symlink(target.c_str(), p.c_str()), 0) << p;
        EXPECT_EQ(lchown(p.c_str(), uid, gid), 0);
        // The first timespec is the access time, set 100 seconds before the modification time;
        // AT_SYMLINK_NOFOLLOW changes the link itself rather than its target.
        struct timespec times[2] = {{mtime - 100, 0}, {mtime, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        return p;
    }

    // A further hard link `rel` of the entry at root-relative `existing`.
    std::string hard_link(const std::string &existing, const std::string &rel) {
        std::string p = private_root() + "/" + rel;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        // Qualified with :: because the member named link hides the system call.
        EXPECT_EQ(::link((private_root() + "/" + existing).c_str(), p.c_str()), 0) << p;
        return p;
    }

  private:
    kqtest::TempDir dir_;
    UniqueFd root_fd_;
    // Sized from template_dir, so both memcpy calls copy the entire array.
    char saved_template_[sizeof template_dir];
};

inline struct stat Lstat(const std::string &path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Names in the directory `dir` (not . and ..).
inline std::vector<std::string> List(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    // Sorted because directory_iterator yields entries in no set order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace uncachetest

#endif  // KQ_UNCACHE_TEST_AREA_H_
