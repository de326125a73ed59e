// Helpers of the library's unit tests: a temporary directory removed at the
// end, and the capture of what a standard stream prints.
#ifndef KQ_SRC_TEST_UTIL_H_
#define KQ_SRC_TEST_UTIL_H_

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kqfs_test {

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
   public:
    TempDir() {
        char tmpl[] = "/tmp/kqfs-test-XXXXXX";
        const char *made = mkdtemp(tmpl);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Sends `stream` (stdout or stderr) into `file` until Finish().
class CaptureStream {
   public:
    CaptureStream(FILE *stream, const std::string &file) : stream_(stream), file_(file) {
        fflush(stream_);
        saved_ = dup(fileno(stream_));
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, fileno(stream_));
        close(fd);
    }
    ~CaptureStream() { Restore(); }
    CaptureStream(const CaptureStream &) = delete;
    CaptureStream &operator=(const CaptureStream &) = delete;

    // What the stream printed since the capture began.
    std::string Finish() {
        Restore();
        return ReadFile(file_);
    }

   private:
    void Restore() {
        if (saved_ < 0) return;
        fflush(stream_);
        dup2(saved_, fileno(stream_));
        close(saved_);
        saved_ = -1;
    }

    FILE *stream_;
    std::string file_;
    int saved_ = -1;
};

}  // namespace kqfs_test

#endif  // KQ_SRC_TEST_UTIL_H_
