/*
 * Builds what the kqcache end-to-end tests compare: containers and files on a simulated host, the
 * classification of a container's entry at a path against expected bytes, sorted file lists, and
 * the exact stderr lines the program prints. TestHost methods go through the kqsim host handle,
 * and Area and Entry both resolve cache-area files below the host's template directory, so a
 * shortcut's "////" text and an Area path name the same file. Most message helpers pass through M,
 * which appends a newline, so an expected stderr is a plain concatenation of whole lines.
 */
#include "tests/kqcache_fixture.h"

#include <ftw.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

namespace kqcache_e2e {

// The same size and seed always give the same bytes, so a test can write a file and later compare
// against a regenerated copy, while different seeds give different contents.
std::string Bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The seed is spread into the starting state; seed 0 still starts from 12345.
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; i++) {
        x = x * 1664525u + 1013904223u;
        // Only the top byte of each 32-bit state is kept, because the low bits of a
        // power-of-two-modulus recurrence repeat with short periods.
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

bool Exists(const std::string &path) {
    struct stat st;
    // lstat does not follow a link, so a dangling symlink still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

bool SameFile(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    // Equal device and inode means two hard links to one file, which the faults test uses to find
    // a leftover hard link; with lstat, two symlinks are compared as links, not targets.
    return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::vector<std::string> Files(const std::string &dir) {
    // The nftw callback cannot capture, so the result and the prefix length reach it through
    // statics; calls must therefore not overlap.
    static std::vector<std::string> *out;
    static size_t prefix;
    std::vector<std::string> result;
    out = &result;
    prefix = dir.size();
    nftw(dir.c_str(),
         [](const char *p, const struct stat *st, int type, struct FTW *) {
             // Only regular files are kept (FTW_PHYS leaves links unfollowed), with the dir prefix
             // cut: dir "/x" and file "/x/a/b" give "/a/b".
             if (type == FTW_F && S_ISREG(st->st_mode)) out->push_back(p + prefix);
             return 0;
         },
         16, FTW_PHYS);
    // nftw visits in directory order, so the list is sorted to be comparable.
    std::sort(result.begin(), result.end());
    return result;
}

std::string TestHost::Add(int id, const ContainerOpts &opts) {
    kqsim::ContainerSpec spec;
    spec.id = id;
    spec.layout = opts.layout;
    spec.fs_version = opts.fs;
    spec.mounted = opts.mounted;
    spec.with_uuid = opts.with_uuid;
    spec.name = opts.name;
    spec.uuid = opts.uuid;
    // ok_ is cleared so a test can check h.ok() once after several Adds.
    if (kqsim::add_container(host_, spec) != 0) {
        ok_ = false;
        return "";
    }
    // The UUID is read back from the host, so a generated one is returned as well; it stays "" if
    // container_uuid stores nothing.
    return Uuid(id);
}

bool TestHost::Write(const std::vector<int> &ids, const std::string &rel, const std::string &content) const {
    // Stops at the first failed write; earlier containers keep their file.
    for (int id : ids)
        if (!WriteFile(File(id, rel), content)) return false;
    return true;
}

std::string TestHost::Area(const std::string &uuid, const std::string &rel, const std::string &source) const {
    // Template dir, "/vc/", uuid, "/", source, then rel with its leading slash: uuid U, rel "/f"
    // gives T/vc/U/___/f.
    return kqsim::template_dir(host_) + "/vc/" + uuid + "/" + source + rel;
}

std::string TestHost::Uuid(int id) const {
    std::string uuid;
    kqsim::container_uuid(host_, id, &uuid);
    return uuid;
}

kqsim::RunResult TestHost::Run(const std::vector<std::string> &args, const std::vector<std::string> &prefix) const {
    return RunProgram("kqcache", args, prefix);
}

std::vector<int> TestHost::Mounts() const { return kqsim::mounted_containers(host_); }

bool TestHost::WriteLock(const std::string &name, long pid, const std::string &word) const {
    // The lock holds the pid and the word on two lines, mode 0600.
    return WriteFile(Path("/kq/lock/" + name), std::to_string(pid) + "\n" + word + "\n", 0600);
}

std::vector<std::string> TestHost::Spool() const { return e2e::Names(Path("/var/spool/corvanta/kqcache")); }

// LinkText("U", "/f") is "////vc/U/___/f"; Entry drops the four slashes and appends the rest to
// the template dir.
std::string LinkText(const std::string &uuid, const std::string &rel) { return "////vc/" + uuid + "/___" + rel; }

std::string Entry(const TestHost &h, int id, const std::string &rel, const std::string &content) {
    std::string path = h.File(id, rel);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    std::string kind, text;
    if (S_ISLNK(st.st_mode)) {
        text = e2e::LinkTarget(path);
        kind = "symlink:";
    } else if (S_ISREG(st.st_mode)) {
        std::string data = ReadFile(path);
        // A regular file is a shortcut only with the sticky bit and data starting "////"; a file
        // under four bytes compares unequal and is judged as plain content.
        if ((st.st_mode & S_ISVTX) == 0 || data.compare(0, 4, "////") != 0)
            return data == content ? "file" : "file:differs";
        text = data;
        kind = "shortcut:";
    } else {
        return "other";
    }
    // A symlink whose target lacks the "////" form is "other".
    if (text.compare(0, 4, "////") != 0) return "other";
    // "////vc/U/___/f" becomes T + "/vc/U/___/f", the same path Area gives.
    std::string area = kqsim::template_dir(h.host()) + "/" + text.substr(4);
    struct stat ast;
    // The area file must be regular (not a link) and hold exactly the expected bytes, otherwise
    // ":bad" is appended.
    bool good = lstat(area.c_str(), &ast) == 0 && S_ISREG(ast.st_mode) && ReadFile(area) == content;
    return kind + text + (good ? "" : ":bad");
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::string Join(const std::vector<std::string> &words, const std::string &sep) {
    std::string s;
    // {"-v", "101"} gives "-v 101"; an empty list gives "".
    for (size_t i = 0; i < words.size(); i++) s += (i ? sep : "") + words[i];
    return s;
}

std::string M(const char *format, ...) {
    char buf[16384];
    va_list ap;
    va_start(ap, format);
    // Longer output is cut to 16383 characters.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // A format already ending in "\n" therefore yields two newlines.
    return std::string(buf) + "\n";
}

std::string Usage() {
    return "\nUsage: kqcache [options] ctid-or-name-list\n\n\t-h, --help\t\tprint this text\n\t-q, "
           "--quiet\t\tQuiet mode.\n\t\t\t\tPrint only error messages\n\t    --version\t\tPrint program version "
           "and exit.\n\t-v, --verbose\t\tVerbose mode.\n\t\t\t\tPrint additional debugging "
           "information.\n\t\t\t\tMultiple -v options increases verbosity.\n\t\t\t\tMaximum is 2.\n\t-r, "
           "--cachearea\t\tProcess only per-container template area (cache).\n\t\t\t\tUseful after restore from "
           "backup and migration.\n\t-C, --clean\t\tClean Container's cache directory according to CT\n\t-s N, "
           "--size-limit N\tDo not process files smaller than N bytes.\n\t\t\t\tBy default - 2048 bytes.\n";
}

// Both labels are six characters wide, so the lines align either way.
std::string WalkStart(int id, bool v4) { return M("Processing %s VE %d", v4 ? "KQFSv2" : "KQFS  ", id); }

std::string WalkEnd(int id, int files, bool v4) {
    // The count is right-aligned in ten columns.
    return M("%s VE %d %10d regular files", v4 ? "KQFSv2" : "KQFS  ", id, files);
}

std::string Walk(int id, int files, bool v4) { return WalkStart(id, v4) + WalkEnd(id, files, v4); }

// Built without M, so it carries its own single newline.
std::string Stale(const std::string &lock_name) { return "Removing stale lock file /kq/lock/" + lock_name + "\n"; }

std::string VcLine(const std::string &uuid, int id) { return M("Processing vc %s(%d Container)", uuid.c_str(), id); }

std::string SubdirLine(const std::string &uuid, int id, const std::string &source) {
    return M("Processing vc %s(Container %d) subdirctory %s\n", uuid.c_str(), id, source.c_str());
}

std::string Show(const kqsim::RunResult &r) {
    // stderr comes before stdout in the trace.
    return "status " + std::to_string(r.status) + ", stderr:\n" + r.err + "---- stdout:\n" + r.out;
}

}  // namespace kqcache_e2e
