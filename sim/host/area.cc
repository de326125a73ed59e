// Package sets, named caches and attaching containers to named caches.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim/host/conf.h"
#include "sim/host/host.h"
#include "sim/host/util.h"
#include "support/fd.h"
#include "support/host_paths.h"

namespace kqsim {

namespace {

// Accepts a word that can serve both as one path component and as a word in configuration text. It
// refuses empty, ".", "..", any byte at or below space, slash, both quotes, backslash and DEL. For
// example, "centos-5" passes, while "a/b" and "../up" fail on the slash.
bool name_word(const std::string &s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s)
        if (c <= ' ' || c == '/' || c == '"' || c == '\'' || c == '\\' || c == 0x7f) return false;
    return true;
}

// Copies the source container's regular files below `prefixes` into
// `dest` at their root-relative paths.
int copy_prefixes(const Host &host, int from, const std::vector<std::string> &prefixes, const std::string &dest) {
    // An id with no container gives an empty path, so a call with from = 0 fails here before
    // anything is copied.
    std::string src = files_dir(host, from);
    if (src.empty()) return fail("no source container %d", from);
    for (const std::string &prefix : prefixes) {
        std::vector<std::string> paths;
        if (collect_files(src, prefix, &paths) != 0) return -1;
        for (const std::string &p : paths) {
            // Each collected path starts with '/' and is relative to the container root, so a file
            // at /usr/bin/x lands at dest/usr/bin/x.
            std::string to = dest + p;
            // This creates the parent directory for every file, not once per prefix, so every
            // intermediate directory exists before the copy.
            if (make_dirs(to.substr(0, to.find_last_of('/'))) != 0)
                return fail("cannot create the directory of %s: %s", to.c_str(), strerror(errno));
            if (copy_regular(src + p, to) != 0) return -1;
        }
    }
    return 0;
}

// Opens the directory holding root-relative `path` below `root`, walking
// every component without following symbolic links.
int open_parent(const std::string &root, const std::string &path, UniqueFd *out) {
    // The root is opened with O_NOFOLLOW as well, so a symbolic link as root fails too.
    UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return -1;
    // Starting at 1 skips the leading slash. The loop ends at the last slash, so only directories
    // are opened: "/usr/bin/f" opens usr, then bin, and never f. Empty parts from "//" are
    // skipped.
    size_t start = 1, slash;
    while ((slash = path.find('/', start)) != std::string::npos) {
        std::string part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty()) continue;
        UniqueFd next(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A missing component, or one that is a symbolic link, fails here; the caller then skips
        // that path.
        if (!next.valid()) return -1;
        dir = std::move(next);
    }
    *out = std::move(dir);
    return 0;
}

// Compares two streams to their ends. Each block read from a is matched by reading the same count
// from b, looping because reads may come back short. It is true only when both streams end
// together: a read error, or b ending early, gives false.
bool same_content(int a, int b) {
    char x[65536], y[65536];
    for (;;) {
        ssize_t n = read(a, x, sizeof x);
        if (n < 0) return false;
        ssize_t got = 0;
        while (got < n) {
            ssize_t m = read(b, y + got, static_cast<size_t>(n - got));
            if (m <= 0) return false;
            got += m;
        }
        if (memcmp(x, y, static_cast<size_t>(n)) != 0) return false;
        // At a's end the memcmp of zero bytes passes, and one more byte in b means b is longer.
        // For example, with 70000 bytes in a, the reads return 65536, 4464 and 0.
        if (n == 0) return read(b, y, 1) == 0;
    }
}

// Replaces the container file `name` in `dirfd` by a symbolic link to
// `target` with the file's owner and times, when the file is a regular
// file with the content of `cache_file`.  1 replaced, 0 left, -1 failure.
int link_if_same(int dirfd, const std::string &name, const std::string &cache_file, const std::string &target) {
    struct stat st, cst;
    // Anything that is not a regular file is left alone and counted as 0. This includes a link
    // made by an earlier attach, so attaching again links nothing.
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
    UniqueFd cache(open(cache_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd file(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A file that cannot be opened or examined is counted as left, not as a failure.
    if (!cache.valid() || !file.valid() || fstat(cache.get(), &cst) != 0) return 0;
    // Sizes are compared first, so files of different lengths are never read.
    if (cst.st_size != st.st_size || !same_content(file.get(), cache.get())) return 0;
    std::string temp = name + ".kqsim-link";
    // A temporary file left from an earlier run would make symlinkat fail with EEXIST, so it is
    // removed first.
    unlinkat(dirfd, temp.c_str(), 0);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    // AT_SYMLINK_NOFOLLOW makes the owner and times apply to the new link itself. The renameat
    // then swaps the link in atomically, so the name always refers to either the old file or the
    // link.
    if (symlinkat(target.c_str(), dirfd, temp.c_str()) != 0 ||
        fchownat(dirfd, temp.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 ||
        utimensat(dirfd, temp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 ||
        renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
        // errno is saved because the cleanup unlinkat may overwrite it.
        int saved = errno;
        unlinkat(dirfd, temp.c_str(), 0);
        return fail("cannot link %s to %s: %s", name.c_str(), target.c_str(), strerror(saved));
    }
    return 1;
}

}  // namespace

int build_package_set(const Host &host, const PackageSetSpec &spec) {
    if (!name_word(spec.pkgset) || !name_word(spec.version))
        return fail("bad package set name '%s' or version '%s'", spec.pkgset.c_str(), spec.version.c_str());
    for (const std::string &os : spec.compatible)
        if (!name_word(os)) return fail("bad OS template '%s'", os.c_str());
    const std::string set_dir = template_dir(host) + "/" + spec.pkgset;
    // The configuration text is "%compatible_sets", one OS name per line, "%version", then one
    // line per package word.
    std::string conf = "%compatible_sets\n";
    for (const std::string &os : spec.compatible) conf += os + "\n";
    conf += "%version\n";
    for (const PackageSpec &p : spec.packages) {
        // "conf" would collide with the set's conf directory, and a leading '%' would look like a
        // section line of the configuration text.
        if (!name_word(p.word) || p.word == "conf" || p.word[0] == '#' || p.word[0] == '%' || p.word[0] == '@')
            return fail("bad package word '%s'", p.word.c_str());
        // The suffix goes into the directory name only; glibc-2.5 with _i386 gets the directory
        // glibc-2.5_i386 but the line "glibc-2.5".
        if (p.suffix != "" && p.suffix != "_i386" && p.suffix != "_all")
            return fail("bad package suffix '%s' (none, _i386 or _all)", p.suffix.c_str());
        // Packages are copied one by one, so a refusal here leaves the directories of earlier
        // packages in place.
        if (p.prefixes.empty()) return fail("package %s has no files", p.word.c_str());
        std::string dir = set_dir + "/" + p.word + p.suffix;
        if (make_dirs(dir) != 0) return fail("cannot create %s: %s", dir.c_str(), strerror(errno));
        if (copy_prefixes(host, spec.from, p.prefixes, dir) != 0) return -1;
        conf += p.word + "\n";
    }
    std::string conf_dir = set_dir + "/conf";
    std::string conf_file = conf_dir + "/" + spec.pkgset + ".conf." + spec.version;
    // The configuration file is written only after every package is copied.
    if (make_dirs(conf_dir) != 0 || replace_file(conf_file, conf) != 0)
        return fail("cannot write %s: %s", conf_file.c_str(), strerror(errno));
    return 0;
}

int build_named_cache(const Host &host, const NamedCacheSpec &spec) {
    if (!name_word(spec.name)) return fail("bad cache name '%s'", spec.name.c_str());
    std::string dir = template_dir(host) + "/kqcaches/" + spec.name;
    if (make_dirs(dir) != 0) return fail("cannot create %s: %s", dir.c_str(), strerror(errno));
    std::vector<std::string> prefixes = spec.prefixes;
    // With no prefixes, the whole source container is cached.
    if (prefixes.empty()) prefixes.push_back("/");
    return copy_prefixes(host, spec.from, prefixes, dir);
}

int attach_named_cache(const Host &host, int id, const std::string &name, int *linked) {
    if (!name_word(name)) return fail("bad cache name '%s'", name.c_str());
    std::string cache_dir = template_dir(host) + "/kqcaches/" + name;
    if (!is_dir(cache_dir)) return fail("no named cache %s", name.c_str());
    std::string root = files_dir(host, id);
    if (root.empty()) return fail("no container %d", id);
    std::vector<std::string> paths;
    if (collect_files(cache_dir, "/", &paths) != 0) return -1;
    int count = 0;
    for (const std::string &p : paths) {
        UniqueFd dir;
        // A cache file whose directory is missing in the container is skipped without counting.
        if (open_parent(root, p, &dir) != 0) continue;
        int r = link_if_same(dir.get(), p.substr(p.find_last_of('/') + 1), cache_dir + p,
                             kCachesReferencePrefix + name + p);
        // Stopping here leaves the files already replaced as links and does not add the name to
        // KQCACHE.
        if (r < 0) return -1;
        count += r;
    }
    // The name is recorded only after every file is handled, and *linked is set only on success;
    // linked may be null.
    if (conf_add_word(conf_path(host, id), "KQCACHE", name) != 0) return -1;
    if (linked) *linked = count;
    return 0;
}

}  // namespace kqsim
