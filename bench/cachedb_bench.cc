// Cache database under the load of a large host: lookups by path and size
// on a database of many files and containers, and the recording of many new
// files in one run transaction.
//
// Environment: KQ_BENCH_FILES (files rows, default 1000000), KQ_BENCH_NEW
// (files recorded by BM_NewFiles, default 100000).  The database is built
// once per process in a temporary directory under /tmp and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cachedb/cachedb.h"
#include "cachedb/internal.h"

namespace {

constexpr int kContainers = 10;

long envNumber(const char *name, long fallback) {
    const char *text = getenv(name);
    return text != nullptr && *text != '\0' ? strtol(text, nullptr, 10) : fallback;
}

// The path, size and digest of file number i.
std::string pathOf(long i) {
    char buf[128];
    snprintf(buf, sizeof buf, "/usr/share/pkg%05ld/lib/module-%07ld.so.1", i / 200, i);
    return buf;
}
int64_t sizeOf(long i) { return 2049 + (i * 7919) % 4000000; }
std::string md5Of(long i) {
    char buf[40];
    snprintf(buf, sizeof buf, "%016lx%016lx", static_cast<unsigned long>(i) * 0x9e3779b97f4a7c15UL,
             static_cast<unsigned long>(i));
    return buf;
}
std::string uuidOf(int c) {
    char buf[40];
    snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", c + 1, c + 1);
    return buf;
}

int removeEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// The template directory of the base database, built on first use: every
// file used by container i % 10, every third file also by the next one.
class BaseDatabase {
  public:
    static BaseDatabase &get() {
        static BaseDatabase base;
        return base;
    }
    const std::string &root() const { return root_; }
    const std::string &templateDir() const { return tdir_; }
    long files() const { return files_; }
    int uid(int c) const { return uids_[c]; }

  private:
    BaseDatabase() : files_(envNumber("KQ_BENCH_FILES", 1000000)) {
        char tmpl[] = "/tmp/cachedb_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        root_ = tmpl;
        tdir_ = root_ + "/base";
        if (mkdir(tdir_.c_str(), 0755) != 0 || cachedbOpenIn(tdir_.c_str()) != 0) abort();
        for (int c = 0; c < kContainers; c++) {
            int uid = 0;
            if (cachedbUpdateUUID(100 + c, uuidOf(c).c_str(), &uid) != 0) abort();
            uids_.push_back(uid);
        }
        for (long i = 0; i < files_; i++) {
            int c = static_cast<int>(i % kContainers);
            if (cachedbNewFile(pathOf(i).c_str(), sizeOf(i), md5Of(i).c_str(), uids_[c], 1) != 0) {
                abort();
            }
            if (i % 3 == 0 &&
                cachedbNewCache(static_cast<int>(i + 1), uids_[(c + 1) % kContainers], 1) != 0) {
                abort();
            }
        }
        if (cachedbClose() != 0) abort();
    }
    ~BaseDatabase() { nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

    long files_;
    std::string root_, tdir_;
    std::vector<int> uids_;
};

struct Probe {
    std::string path;
    int64_t size;
    std::string md5;
};

std::vector<Probe> probes(bool existing) {
    const BaseDatabase &base = BaseDatabase::get();
    std::mt19937_64 rng(42);
    std::vector<Probe> out;
    for (int k = 0; k < 65536; k++) {
        long i = static_cast<long>(rng() % static_cast<uint64_t>(base.files()));
        out.push_back({pathOf(i), existing ? sizeOf(i) : sizeOf(i) + 1, md5Of(i)});
    }
    return out;
}

void BM_FindFilesByPathSize(benchmark::State &state) {
    bool existing = state.range(0) != 0;
    std::vector<Probe> list = probes(existing);
    if (cachedbOpenIn(BaseDatabase::get().templateDir().c_str()) != 0) abort();
    size_t k = 0;
    for (auto _ : state) {
        const Probe &p = list[k++ & 65535];
        FileMatch *matches = nullptr;
        int count = 0;
        int rc = cachedbFindFilesByPathSize(p.path.c_str(), p.size, &matches, &count);
        if (rc != (existing ? 0 : 1)) state.SkipWithError("unexpected lookup result");
        free(matches);
    }
    cachedbClose();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(BaseDatabase::get().files()) + " files");
}
BENCHMARK(BM_FindFilesByPathSize)->Arg(1)->Arg(0)->ArgName("existing");

void BM_FindFile(benchmark::State &state) {
    std::vector<Probe> list = probes(true);
    if (cachedbOpenIn(BaseDatabase::get().templateDir().c_str()) != 0) abort();
    size_t k = 0;
    for (auto _ : state) {
        const Probe &p = list[k++ & 65535];
        int id = 0;
        if (cachedbFindFile(p.path.c_str(), p.size, p.md5.c_str(), &id) != 0) {
            state.SkipWithError("file not found");
        }
        benchmark::DoNotOptimize(id);
    }
    cachedbClose();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindFile);

// Copies the base database into a fresh template directory.
std::string copyBase(int round) {
    const BaseDatabase &base = BaseDatabase::get();
    std::string tdir = base.root() + "/run" + std::to_string(round);
    std::string from = base.templateDir() + "/vc/cache.db", to = tdir + "/vc/cache.db";
    if (mkdir(tdir.c_str(), 0755) != 0 || mkdir((tdir + "/vc").c_str(), 0755) != 0) abort();
    int in = open(from.c_str(), O_RDONLY), out = open(to.c_str(), O_WRONLY | O_CREAT, 0644);
    struct stat st;
    if (in < 0 || out < 0 || fstat(in, &st) != 0) abort();
    for (off_t left = st.st_size; left > 0;) {
        ssize_t n = sendfile(out, in, nullptr, static_cast<size_t>(left));
        if (n <= 0) abort();
        left -= n;
    }
    close(in);
    close(out);
    return tdir;
}

// One run that records KQ_BENCH_NEW new files, commit included.
void BM_NewFiles(benchmark::State &state) {
    const BaseDatabase &base = BaseDatabase::get();
    long count = envNumber("KQ_BENCH_NEW", 100000);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::string tdir = copyBase(round++);
        if (cachedbOpenIn(tdir.c_str()) != 0) abort();
        state.ResumeTiming();
        for (long i = base.files(); i < base.files() + count; i++) {
            if (cachedbNewFile(pathOf(i).c_str(), sizeOf(i), md5Of(i).c_str(),
                               base.uid(static_cast<int>(i % kContainers)), 1) != 0) {
                state.SkipWithError("cachedbNewFile failed");
            }
        }
        if (cachedbClose() != 0) state.SkipWithError("commit failed");
        state.PauseTiming();
        nftw(tdir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetLabel(std::to_string(count) + " new files on " + std::to_string(base.files()));
}
BENCHMARK(BM_NewFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

// Dropping one container's use of one path, as the cleaning of a cache
// directory does per removed file (the path is looked up without its size).
void BM_DeleteCacheByPath(benchmark::State &state) {
    const BaseDatabase &base = BaseDatabase::get();
    std::string tdir = copyBase(1000);
    if (cachedbOpenIn(tdir.c_str()) != 0) abort();
    std::mt19937_64 rng(7);
    for (auto _ : state) {
        long i = static_cast<long>(rng() % static_cast<uint64_t>(base.files()));
        std::string uuid = uuidOf(static_cast<int>(i % kContainers));
        if (cachedbDeleteCacheByPath(uuid.c_str(), pathOf(i).c_str()) != 0) {
            state.SkipWithError("cachedbDeleteCacheByPath failed");
        }
    }
    cachedbClose();
    nftw(tdir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeleteCacheByPath)->Unit(benchmark::kMillisecond);

}  // namespace
