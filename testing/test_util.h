// Helpers of the tests: temporary directories (temp_dir.h), file contents,
// directory listings, captured standard streams and command output, and
// test data (byte patterns, a pair of blocks with one MD5).  A test binary
// includes it and links kqtesting.
#ifndef KQ_TESTING_TEST_UTIL_H_
#define KQ_TESTING_TEST_UTIL_H_

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace kqtest {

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

// Names in directory `dir` but "." and ".."; empty when it cannot be read.
inline std::set<std::string> Entries(const std::string &dir) {
    std::set<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
}

// What `command`, run through the shell, prints on standard output.
inline std::string CommandOutput(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// Bytes of a recognisable pattern: byte i is a function of i, `seed` and
// `start` (patterns of other starts are other families).
inline std::string Pattern(size_t size, unsigned seed = 1, uint32_t start = 1) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + start;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        bytes[i] = static_cast<char>(x >> 16);
    }
    return bytes;
}

// One of two different 128-byte blocks (`which` 0 or 1) that have the same
// MD5 (a published collision pair); any common suffix keeps the digests
// equal.
inline std::string Md5CollidingBlock(int which) {
    static const char *const kHex[2] = {
        "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f8955ad340609f4b30283e48883"
        "2571415a085125e8f7cdc99fd91dbdf280373c5bd8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd"
        "02396306d248cda0e99f33420f577ee8ce54b67080a80d1ec69821bcb6a8839396f9652b6ff72a70",
        "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f8955ad340609f4b30283e48883"
        "25f1415a085125e8f7cdc99fd91dbd7280373c5bd8823e3156348f5bae6dacd436c919c6dd53e23487da03fd"
        "02396306d248cda0e99f33420f577ee8ce54b67080280d1ec69821bcb6a8839396f965ab6ff72a70"};
    std::string bytes;
    for (const char *hex = kHex[which]; hex[0] != '\0'; hex += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex, 2), nullptr, 16)));
    }
    return bytes;
}

// While alive, the descriptor `target` (2 for standard error, 1 for
// standard output) writes into a temporary file; text() returns what was
// written so far, Finish() ends the capture and returns all it took.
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
        Restore();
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

    std::string Finish() {
        Restore();
        return text();
    }

  private:
    void Restore() {
        if (saved_ < 0) return;
        fflush(nullptr);
        dup2(saved_, target_);
        close(saved_);
        saved_ = -1;
    }

    int target_;
    int file_ = -1;
    int saved_ = -1;
};

}  // namespace kqtest

#endif  // KQ_TESTING_TEST_UTIL_H_
