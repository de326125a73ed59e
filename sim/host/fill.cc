// Filling containers from one generated template tree.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

#include "sim/host/host.h"
#include "sim/host/prng.h"
#include "sim/host/util.h"
#include "support/fd.h"
#include "support/tempfile.h"

namespace kqsim {

namespace {

// template_path picks one of these five directories by index modulo 5.
const char *const kTops[] = {"usr/bin", "usr/lib", "usr/share", "etc", "opt/app"};
// Tags passed to mix_seed together with the seed and an index or ID, one tag per kind of draw:
// sizes, the changed set and extra files.
constexpr uint64_t kContentTag = 0xC0;
constexpr uint64_t kChangeTag = 0xC1;
constexpr uint64_t kExtraTag = 0xE0;
constexpr time_t kBaseTime = 1262304000;  // 2010-01-01

uint64_t draw_size(Rng *rng, const SizeDist &d) {
    // The first unit() draw happens even when large files are disabled, because it is evaluated
    // before the range test. The large branch is taken only when large_max exceeds max_size.
    bool large = rng->unit() < d.large_share && d.large_max > d.max_size;
    double lo = large ? static_cast<double>(d.max_size + 1) : static_cast<double>(d.min_size > 0 ? d.min_size : 1);
    double hi = static_cast<double>(large ? d.large_max : d.max_size);
    // Log-uniform draw between lo and hi. With sizes 100..3000 and a draw of 0.5, the result is
    // sqrt(100*3000), which is about 548.
    double v = exp(log(lo) + rng->unit() * (log(hi) - log(lo)));
    uint64_t size = static_cast<uint64_t>(llround(v));
    // A minimum of 0 is raised to 1 for the logarithm. Half of the draws that round to 1 become
    // empty files, so size 0 still occurs.
    if (!large && d.min_size == 0 && size == 1 && rng->unit() < 0.5) size = 0;
    return size;
}

std::string template_path(int i) {
    char buf[64];
    // For i=1234 this gives "/opt/app/d006/f01234": 1234 % 5 selects the fifth top directory, and
    // 1234 / 200 is 6, so each subdirectory holds 200 indices.
    snprintf(buf, sizeof buf, "/%s/d%03d/f%05d", kTops[i % 5], i / 200, i);
    return buf;
}

std::string extra_path(int j) {
    char buf[64];
    // For j=250 this gives "/var/local/extra/d002/e00250", with 100 extras per subdirectory.
    snprintf(buf, sizeof buf, "/var/local/extra/d%03d/e%05d", j / 100, j);
    return buf;
}

// Rounds to the nearest count, so 0.1 of 200 files is 20 and 0.05 is 10.
int share_count(double share, int files) { return static_cast<int>(llround(share * files)); }

// The template indices that container `id` holds changed.
std::vector<bool> changed_set(const FillSpec &spec, int id) {
    std::vector<bool> changed(static_cast<size_t>(spec.files), false);
    std::vector<int> order(static_cast<size_t>(spec.files));
    for (int i = 0; i < spec.files; ++i) order[static_cast<size_t>(i)] = i;
    // Seeded by the container ID, so each container gets its own changed set, and the same seed
    // and ID reproduce it.
    Rng rng(mix_seed(spec.seed, static_cast<uint64_t>(id), kChangeTag));
    int k = share_count(spec.changed, spec.files);
    for (int i = 0; i < k; ++i) {
        // A partial Fisher–Yates shuffle: each step swaps one not-yet-chosen position into slot i,
        // so exactly k distinct indices are marked.
        size_t j = static_cast<size_t>(i) + rng.below(static_cast<uint64_t>(spec.files - i));
        std::swap(order[static_cast<size_t>(i)], order[j]);
        changed[static_cast<size_t>(order[static_cast<size_t>(i)])] = true;
    }
    return changed;
}

int check_spec(const FillSpec &spec) {
    const SizeDist &d = spec.sizes;
    if (spec.files < 0 || spec.files > 10000000) return fail("bad number of files %d", spec.files);
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(spec.changed >= 0 && spec.changed <= 1)) return fail("share of changed files must lie in 0..1");
    // The extra share may exceed 1; 100 allows up to a hundred extra files per template file.
    if (!(spec.extra >= 0 && spec.extra <= 100)) return fail("share of extra files must lie in 0..100");
    if (!(d.large_share >= 0 && d.large_share <= 1)) return fail("share of large files must lie in 0..1");
    // max_size must be positive because draw_size takes its logarithm.
    if (d.max_size < d.min_size || d.max_size == 0) return fail("bad size range %llu..%llu",
                                                                static_cast<unsigned long long>(d.min_size),
                                                                static_cast<unsigned long long>(d.max_size));
    if (d.large_max > (1ULL << 34)) return fail("large files of more than 16 GiB are not made");
    return 0;
}

// Directory descriptors below one container's files directory, created on
// demand without following symbolic links.
class DirCache {
 public:
    int open_root(const std::string &root) {
        // O_NOFOLLOW makes opening fail when the files directory itself is a symbolic link.
        // Opening a new root also drops the descriptors cached for the previous root.
        root_.reset(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root_.valid()) return fail("cannot open %s: %s", root.c_str(), strerror(errno));
        root_path_ = root;
        dirs_.clear();
        return 0;
    }
    // Descriptor of the directory `rel` ("" or "/a/b"), or -1.
    int get(const std::string &rel) {
        if (rel.empty()) return root_.get();
        auto it = dirs_.find(rel);
        if (it != dirs_.end()) return it->second.get();
        // rel is "" or begins with '/'. Parents are resolved recursively first: "/a/b" asks for
        // "/a", which asks for "", the root.
        size_t slash = rel.find_last_of('/');
        int parent = get(rel.substr(0, slash));
        if (parent < 0) return -1;
        std::string name = rel.substr(slash + 1);
        // An existing directory is accepted. The openat that follows uses O_NOFOLLOW, so a
        // symbolic link in that place fails instead of being followed.
        if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
            return fail("cannot create %s%s: %s", root_path_.c_str(), rel.c_str(), strerror(errno));
        UniqueFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return fail("cannot open %s%s: %s", root_path_.c_str(), rel.c_str(), strerror(errno));
        // The cache owns the descriptor; the raw value stays valid as long as this DirCache lives.
        int raw = fd.get();
        dirs_.emplace(rel, std::move(fd));
        return raw;
    }

 private:
    UniqueFd root_;
    std::string root_path_;
    std::map<std::string, UniqueFd> dirs_;
};

int write_at(DirCache *dirs, const std::string &path, const unsigned char *data, uint64_t size, time_t mtime) {
    size_t slash = path.find_last_of('/');
    int dirfd = dirs->get(path.substr(0, slash));
    if (dirfd < 0) return -1;
    std::string name = path.substr(slash + 1);
    // O_TRUNC lets a second fill overwrite earlier content, and O_NOFOLLOW refuses a symbolic link
    // at the file's own name.
    UniqueFd fd(openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail("cannot create %s: %s", path.c_str(), strerror(errno));
    if (write_all(fd.get(), data, size) != 0)
        return fail("cannot write %s: %s", path.c_str(), strerror(errno));
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    // Mode 0644 is set explicitly because the creation mode is reduced by the umask. Both access
    // and modification times are set to mtime.
    if (fchmod(fd.get(), 0644) != 0 || futimens(fd.get(), times) != 0)
        return fail("cannot set attributes of %s: %s", path.c_str(), strerror(errno));
    return 0;
}

}  // namespace

std::vector<PlannedFile> fill_plan(const FillSpec &spec, int id) {
    std::vector<PlannedFile> plan;
    if (check_spec(spec) != 0) return plan;
    std::vector<bool> changed = changed_set(spec, id);
    for (int i = 0; i < spec.files; ++i) {
        // Sizes depend only on the seed and the template index, so every container's plan has the
        // same paths and sizes for the first spec.files entries. Only the kind differs between
        // containers.
        Rng rng(mix_seed(spec.seed, static_cast<uint64_t>(i), kContentTag));
        uint64_t size = draw_size(&rng, spec.sizes);
        plan.push_back({template_path(i), size, changed[static_cast<size_t>(i)] ? FileKind::kChanged : FileKind::kTemplate});
    }
    // Extra entries are appended after the template entries, so plan indices from spec.files
    // upward are extras; with 200 files and an extra share of 0.05, the plan holds 210 entries.
    int extras = share_count(spec.extra, spec.files);
    for (int j = 0; j < extras; ++j) {
        // Seeded by the container ID, so extra files differ between containers.
        Rng rng(mix_seed(spec.seed, static_cast<uint64_t>(id), kExtraTag + static_cast<uint64_t>(j) * 0x100));
        plan.push_back({extra_path(j), draw_size(&rng, spec.sizes), FileKind::kExtra});
    }
    return plan;
}

int fill_containers(const Host &host, const FillSpec &spec, uint64_t *bytes) {
    // Every spec check and every container lookup runs before any file is written.
    if (check_spec(spec) != 0) return -1;
    if (spec.ids.empty()) return fail("no container to fill");
    const size_t n = spec.ids.size();
    std::vector<std::unique_ptr<DirCache>> dirs;
    std::vector<std::vector<PlannedFile>> plans;
    for (int id : spec.ids) {
        std::string root = files_dir(host, id);
        if (root.empty()) return fail("no container %d", id);
        dirs.push_back(std::make_unique<DirCache>());
        if (dirs.back()->open_root(root) != 0) return -1;
        plans.push_back(fill_plan(spec, id));
    }
    // Mtimes are reproducible from the seed: template file i gets base+i, and extra entry k gets
    // base+k.
    const time_t base = kBaseTime + static_cast<time_t>(spec.seed % 1000000);
    uint64_t total = 0;
    std::vector<unsigned char> content, variant;
    for (int i = 0; i < spec.files; ++i) {
        // plans[0] supplies the path and size for all containers, since template entries agree
        // across plans.
        const PlannedFile &file = plans[0][static_cast<size_t>(i)];
        content.resize(file.size);
        // Uses a different tag from the size draw in fill_plan, so the content bytes come from
        // their own stream. The bytes are generated once per index and shared by the containers
        // that did not change it.
        Rng rng(mix_seed(spec.seed, static_cast<uint64_t>(i), kContentTag + 1));
        rng.fill(content.data(), content.size());
        for (size_t c = 0; c < n; ++c) {
            const unsigned char *data = content.data();
            if (plans[c][static_cast<size_t>(i)].kind == FileKind::kChanged) {
                variant.resize(file.size);
                // A changed file keeps the template size but gets bytes seeded by the container
                // ID, so it differs between containers.
                Rng vr(mix_seed(spec.seed, static_cast<uint64_t>(i), 0x10000ULL + static_cast<uint64_t>(spec.ids[c])));
                vr.fill(variant.data(), variant.size());
                data = variant.data();
            }
            if (write_at(dirs[c].get(), file.path, data, file.size, base + i) != 0) return -1;
            // The total counts each container's copy separately; with two containers, every
            // template byte is counted twice.
            total += file.size;
        }
    }
    for (size_t c = 0; c < n; ++c) {
        for (size_t k = static_cast<size_t>(spec.files); k < plans[c].size(); ++k) {
            const PlannedFile &file = plans[c][k];
            variant.resize(file.size);
            Rng rng(mix_seed(spec.seed, static_cast<uint64_t>(spec.ids[c]), 0x20000ULL + k));
            rng.fill(variant.data(), variant.size());
            if (write_at(dirs[c].get(), file.path, variant.data(), file.size, base + static_cast<time_t>(k)) != 0)
                return -1;
            total += file.size;
        }
    }
    // bytes is written only when every file succeeded.
    if (bytes) *bytes = total;
    return 0;
}

}  // namespace kqsim
