// MD5 throughput: the digest over a buffer in memory (the block transform
// alone) and over a file through mapped windows (md5Fd), in bytes per
// second.  Compare the file figure with `md5sum` on the same file.
//
// Environment: KQ_BENCH_MD5_FILE names an existing file to digest (its
// whole size); without it a file of KQ_BENCH_MD5_MB MiB (default 64) is
// written once per process to a temporary directory under /tmp and removed
// at exit.  Either way the file is read once before timing, so the figures
// are for a warm page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/md5.h"

namespace {

long envNumber(const char *name, long fallback) {
    const char *text = getenv(name);
    return text != nullptr && *text != '\0' ? strtol(text, nullptr, 10) : fallback;
}

std::vector<unsigned char> patternBytes(size_t size) {
    std::vector<unsigned char> bytes(size);
    uint32_t x = 2463534242u;
    for (unsigned char &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x);
    }
    return bytes;
}

// The file digested by BM_Md5File, open read-only for the whole process.
class BenchFile {
  public:
    static BenchFile &get() {
        static BenchFile file;
        return file;
    }
    int fd() const { return fd_; }
    off_t size() const { return size_; }

    ~BenchFile() {
        if (fd_ >= 0) close(fd_);
        if (!made_.empty()) unlink(made_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }

  private:
    BenchFile() {
        std::string path;
        if (const char *given = getenv("KQ_BENCH_MD5_FILE"); given != nullptr && *given != '\0') {
            path = given;
        } else {
            char pattern[] = "/tmp/kqmd5bench-XXXXXX";
            if (mkdtemp(pattern) == nullptr) return;
            dir_ = pattern;
            made_ = dir_ + "/data";
            std::vector<unsigned char> chunk = patternBytes(1 << 20);
            FILE *out = fopen(made_.c_str(), "wb");
            if (out == nullptr) return;
            for (long i = 0; i < envNumber("KQ_BENCH_MD5_MB", 64); i++) {
                fwrite(chunk.data(), 1, chunk.size(), out);
            }
            fclose(out);
            path = made_;
        }
        fd_ = open(path.c_str(), O_RDONLY);
        struct stat st;
        if (fd_ < 0 || fstat(fd_, &st) != 0) return;
        size_ = st.st_size;
        unsigned char digest[kMd5DigestSize];
        md5Fd(fd_, digest, size_);  // warms the page cache
    }

    int fd_ = -1;
    off_t size_ = 0;
    std::string dir_, made_;
};

// The digest of a buffer of state.range(0) bytes in one md5Update.
void BM_Md5Update(benchmark::State &state) {
    std::vector<unsigned char> bytes = patternBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        Md5Context context;
        md5Init(&context);
        md5Update(&context, bytes.data(), bytes.size());
        unsigned char digest[kMd5DigestSize];
        md5Final(digest, &context);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5Update)->Arg(64)->Arg(4096)->Arg(1 << 20);

// The digest of a buffer in pieces of state.range(0) bytes that do not line
// up with blocks, the path through the block buffer.
void BM_Md5UpdatePieces(benchmark::State &state) {
    std::vector<unsigned char> bytes = patternBytes(1 << 20);
    size_t piece = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        Md5Context context;
        md5Init(&context);
        for (size_t i = 0; i < bytes.size(); i += piece) {
            md5Update(&context, bytes.data() + i, std::min(piece, bytes.size() - i));
        }
        unsigned char digest[kMd5DigestSize];
        md5Final(digest, &context);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Md5UpdatePieces)->Arg(1000);

// md5Fd over the whole bench file.
void BM_Md5File(benchmark::State &state) {
    BenchFile &file = BenchFile::get();
    if (file.fd() < 0) {
        state.SkipWithError("no bench file");
        return;
    }
    for (auto _ : state) {
        unsigned char digest[kMd5DigestSize];
        if (md5Fd(file.fd(), digest, file.size()) != 0) {
            state.SkipWithError("md5Fd failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * file.size());
}
BENCHMARK(BM_Md5File)->Unit(benchmark::kMillisecond);

}  // namespace
