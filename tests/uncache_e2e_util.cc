/*
 * Builds the contents of the simulated hosts for the kquncache end-to-end tests and renders the
 * exact text those tests expect. TestHost wraps the kqsim calls: it adds a container, writes files
 * into the container with owner and times, writes cache copies under the template area, attaches a
 * cache and hard-links names. StandardContainer chains these in a fixed order, then clears the
 * command log so that only the run's own commands are recorded. Entry, EntryAt, Stat and Names
 * inspect what a run left behind. Usage, Optimize, Walk, Stats, Mounted and StoppedLog build the
 * expected standard error and command log.
 */
#include "tests/uncache_e2e_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace uncache_e2e {

// True only when add_container returns 0; extra_lines goes into the container's spec unchanged.
bool TestHost::AddContainer(int id, bool mounted, const std::vector<std::string> &extra_lines) {
    kqsim::ContainerSpec spec;
    spec.id = id;
    spec.mounted = mounted;
    spec.extra_lines = extra_lines;
    return kqsim::add_container(host_, spec) == 0;
}

// Stops at the first file that fails and returns false; files written before it stay in place.
bool TestHost::WriteFiles(int id, const std::vector<FileSpec> &files) {
    for (const FileSpec &f : files) {
        std::string p = File(id, f.path);
        if (!e2e::WriteFile(p, f.content, 0644) || lchown(p.c_str(), f.uid, f.gid) != 0)
            return false;
        // The access time is set 100 seconds before the modification time, so mtime 1234567890
        // gives atime 1234567790; the tests check only mtime.
        struct timespec times[2] = {{f.mtime - 100, 0}, {f.mtime, 0}};
        if (utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return false;
    }
    return true;
}

// The result of mkdir is ignored, so an existing cache directory is reused; f.path starts with '/'
// and is joined directly.
bool TestHost::WriteCache(const std::string &cache, const std::vector<FileSpec> &files) {
    std::string dir = kqsim::template_dir(host_) + "/kqcaches/" + cache;
    mkdir(dir.c_str(), 0755);
    for (const FileSpec &f : files) {
        if (!e2e::WriteFile(dir + f.path, f.content)) return false;
    }
    return true;
}

// Returns -1 when attach_named_cache fails, otherwise the number of names it linked.
int TestHost::Attach(int id, const std::string &cache) {
    int linked = -1;
    if (kqsim::attach_named_cache(host_, id, cache, &linked) != 0) return -1;
    return linked;
}

// The parent directory is created if needed, with the result ignored. On Linux link does not
// follow a symlink, so after Attach the new name is another hard link to /f2's symlink, and Entry
// reports it as "link:".
bool TestHost::HardLink(int id, const std::string &existing, const std::string &path) {
    std::string to = File(id, path);
    std::string dir = to.substr(0, to.rfind('/'));
    mkdir(dir.c_str(), 0755);
    return link(File(id, existing).c_str(), to.c_str()) == 0;
}

// Runs kquncache through RunProgram, passing prefix through unchanged.
kqsim::RunResult TestHost::Run(const std::vector<std::string> &args,
                               const std::vector<std::string> &prefix) const {
    return RunProgram("kquncache", args, prefix);
}

bool TestHost::SetConfText(int id, const std::string &text) {
    return e2e::WriteFile(Path("/etc/sysconfig/kq-scripts/" + std::to_string(id) + ".conf"), text);
}

// /f1 gives only path and content, so its owner and times are FileSpec's defaults.
std::vector<FileSpec> StandardFiles() {
    return {
        {"/f1", Pattern(1000, 1)},
        {"/f2", Pattern(3000, 2), 500, 501, 1234567890},
        {"/f3", Pattern(10000, 3), 7, 8, 1300000000},
    };
}

// The order matters. Attach must find the three files to return 3. The hard links come after it so
// they share /f2's symlink. /sub/keep is never linked. Clearing the log last keeps setup commands
// out of the tests' log checks.
bool StandardContainer(TestHost *h, bool mounted) {
    std::vector<FileSpec> files = StandardFiles();
    return h->ok() && h->AddContainer(102, mounted) && h->WriteFiles(102, files) &&
           h->WriteFiles(102, {{"/sub/keep", "mine"}}) && h->WriteCache("c1", files) &&
           h->Attach(102, "c1") == 3 && h->HardLink(102, "/f2", "/sub/f2b") &&
           h->HardLink(102, "/f2", "/sub/f2c") && kqsim::clear_log(h->host()) == 0;
}

// Returns "missing", "link:TARGET", "other" for anything that is neither a link nor a regular
// file, or "file:SIZE" followed by ":OK" or ":DIFF" after comparing the whole content.
std::string Entry(const TestHost &h, int id, const std::string &path, const std::string &content) {
    std::string p = h.File(id, path);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "link:" + e2e::LinkTarget(p);
    if (!S_ISREG(st.st_mode)) return "other";
    return "file:" + std::to_string(st.st_size) + (e2e::ReadFile(p) == content ? ":OK" : ":DIFF");
}

// "file:SIZE:OK|DIFF", "link:TARGET" or "missing" for the entry `name` of
// the directory `dirfd`, compared with `content`.
std::string EntryAt(int dirfd, const std::string &name, const std::string &content) {
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        // A target longer than 4096 bytes is cut short, and a failed read gives an empty target.
        ssize_t n = readlinkat(dirfd, name.c_str(), target, sizeof target);
        return "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    // Works relative to dirfd, so the whole path, which can exceed PATH_MAX, never has to be
    // given.
    UniqueFd fd(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW));
    std::string data(static_cast<size_t>(st.st_size), '\0');
    // A single pread must return the full size; a short read or a failed open counts as DIFF.
    bool same =
        fd.valid() && pread(fd.get(), data.data(), data.size(), 0) == st.st_size && data == content;
    return "file:" + std::to_string(st.st_size) + (same ? ":OK" : ":DIFF");
}

// With 17 levels the path becomes 20 + 17 × 251 = 4287 bytes, since "/kq/private/102/root" has 20
// characters.
std::string DeepName() { return std::string(250, 'd'); }

// Makes `levels` nested DeepName directories below the container root with *at calls relative to
// open descriptors, so no call takes the long path. It then moves `name` from the root into the
// deepest directory and returns that directory's descriptor. Any failure returns an invalid
// descriptor. *path gets the host-side path, without the final name.
UniqueFd BuryDeep(const TestHost &h, int id, const std::string &name, int levels,
                  std::string *path) {
    UniqueFd root(open(h.File(id, "").c_str(), O_RDONLY | O_DIRECTORY));
    if (!root.valid()) return UniqueFd();
    UniqueFd dir(dup(root.get()));
    *path = "/kq/private/" + std::to_string(id) + "/root";
    // A failed openat ends the loop, and the check below turns that into failure.
    for (int level = 0; level < levels && dir.valid(); level++) {
        if (mkdirat(dir.get(), DeepName().c_str(), 0755) != 0) return UniqueFd();
        dir.reset(openat(dir.get(), DeepName().c_str(), O_RDONLY | O_DIRECTORY));
        *path += "/" + DeepName();
    }
    if (!dir.valid() || renameat(root.get(), name.c_str(), dir.get(), name.c_str()) != 0)
        return UniqueFd();
    return dir;
}

// If lstat fails the result is all zeros, so callers cannot tell a missing entry from the
// contents.
struct stat Stat(const TestHost &h, int id, const std::string &path) {
    struct stat st = {};
    lstat(h.File(id, path).c_str(), &st);
    return st;
}

std::vector<std::string> Names(const TestHost &h, int id, const std::string &rel) {
    return e2e::Names(h.File(id, rel));
}

// Keeps, in order, every line whose first seven characters are KQCACHE, so an empty result means
// no such line.
std::vector<std::string> KqcacheLines(const std::string &conf) {
    std::vector<std::string> lines;
    std::istringstream in(conf);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 7, "KQCACHE") == 0) lines.push_back(line);
    }
    return lines;
}

std::string Usage() {
    return "\nUsage: kquncache [options] ctid [cache-name] ...\n\nDetach VE from specified "
           "caches.\nOptions:\n"
           "\t-h, --help\t\tprint this text\n\t-q, --quiet\t\tQuiet mode.\n\t\t\t\tPrint only "
           "error messages\n"
           "\t    --version\t\tPrint program version and exit.\n\t-v, --verbose\t\tVerbose mode.\n"
           "\t\t\t\tPrint additional debugging information.\n\t\t\t\tMultiple -v options increase "
           "verbosity.\n"
           "\t\t\t\tMaximum is 2.\n\t-a, --all\t\tDetach Container from all caches.\n"
           "\t-t, --test\t\tDo not perform any destructive actions.\n\t\t\t\tJust collect and "
           "display statistics.\n"
           "\t    --noquota\t\tDo not check Container quota.\n"
           "\t-f, --force\t\tDo not rely on ve.conf but always process private area.\n";
}

std::string Optimize(int ctid) {
    return "Optimizing private area for Container " + std::to_string(ctid) + " ...\b\b\bDone.\n";
}

// A header followed by one carriage-return-led progress line per count, with each count
// right-aligned in 10 columns.
std::string Walk(int ctid, const std::vector<int> &counts) {
    std::string text = "Processing Container " + std::to_string(ctid) + "\t";
    for (int c : counts) {
        char line[80];
        snprintf(line, sizeof line, "\rProcessing Container %d\t%10d...", ctid, c);
        text += line;
    }
    return text;
}

// With count 0 it prints the no-caches text and no table. Otherwise it prints one row per cache,
// left-justified in 40 columns, and ends with two newlines.
std::string Stats(int ctid, int count,
                  const std::vector<std::pair<std::string, std::string>> &rows) {
    char line[200];
    snprintf(line, sizeof line, "\rContainer %d           \t%10d magic symlinks to convert\n", ctid,
             count);
    std::string text = line;
    if (count == 0) {
        return text + "\nFound no caches to detach Container " + std::to_string(ctid) +
               " from!\nExiting...\n";
    }
    text += "\nContainer " + std::to_string(ctid) + " will be detached from next caches:\n";
    snprintf(line, sizeof line, "%-40s\tSize\n", "Cache name");
    text += line;
    for (const auto &row : rows) {
        snprintf(line, sizeof line, "%-40s\t%s\n", row.first.c_str(), row.second.c_str());
        text += line;
    }
    return text + "\n\n";
}

std::string Mounted(int ctid) {
    return "Container " + std::to_string(ctid) +
           " is mounted.\nSome cached files will be moved into cow area.\n";
}

// The commands a stopped run logs, in order: quota on, optimisation against the template, quota
// read, quota off.
std::vector<std::string> StoppedLog(int ctid) {
    std::string id = std::to_string(ctid);
    return {"kqquota on " + id, "kqfsutil --oA=do -t /kq/template /kq/private/" + id,
            "kqquota -b show " + id, "kqquota off " + id};
}

}  // namespace uncache_e2e
