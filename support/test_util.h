// Helpers for the unit tests of the support library: temporary directories,
// file contents and captured standard streams.
#ifndef KQ_SUPPORT_TEST_UTIL_H_
#define KQ_SUPPORT_TEST_UTIL_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace kqtest {

// A directory made with mkdtemp below `base`, removed with all its content
// when the owner goes.
class TempDir {
 public:
    explicit TempDir(const std::string &base = "/tmp") {
        std::string pattern = base + "/kqsupport-XXXXXX";
        char *made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr) << "mkdtemp below " << base;
        if (made != nullptr) path_ = made;
    }
    ~TempDir() {
        if (path_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
    std::string path_;
};

inline void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Bytes of a recognisable pattern: byte i is a function of i and `seed`.
inline std::string Pattern(size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(x >> 16);
    }
    return bytes;
}

// While alive, the descriptor `target` (2 for standard error, 1 for
// standard output) writes into a temporary file; text() returns what was
// written so far.
class CaptureFd {
 public:
    explicit CaptureFd(int target) : target_(target) {
        fflush(nullptr);
        char name[] = "/tmp/kqcapture-XXXXXX";
        file_ = mkstemp(name);
        EXPECT_GE(file_, 0);
        unlink(name);
        saved_ = dup(target_);
        dup2(file_, target_);
    }
    ~CaptureFd() {
        fflush(nullptr);
        dup2(saved_, target_);
        close(saved_);
        close(file_);
    }
    CaptureFd(const CaptureFd &) = delete;
    CaptureFd &operator=(const CaptureFd &) = delete;

    std::string text() const {
        fflush(nullptr);
        std::string out;
        char buf[4096];
        off_t offset = 0;
        ssize_t n;
        while ((n = pread(file_, buf, sizeof buf, offset)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            offset += n;
        }
        return out;
    }

 private:
    int target_;
    int file_ = -1;
    int saved_ = -1;
};

}  // namespace kqtest

#endif  // KQ_SUPPORT_TEST_UTIL_H_
