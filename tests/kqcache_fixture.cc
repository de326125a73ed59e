#include "tests/kqcache_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace kqcache_e2e {

std::string Bytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; i++) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(x >> 24);
    }
    return bytes;
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool SameFile(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string ReadFile(const std::string &path) {
    std::string data;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    close(fd);
    return data;
}

bool WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    for (size_t i = 1; i < path.size(); i++)
        if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = fchmod(fd, mode) == 0 && ok;
    return close(fd) == 0 && ok;
}

std::vector<std::string> Files(const std::string &dir) {
    static std::vector<std::string> *out;
    static size_t prefix;
    std::vector<std::string> result;
    out = &result;
    prefix = dir.size();
    nftw(dir.c_str(),
         [](const char *p, const struct stat *st, int type, struct FTW *) {
             if (type == FTW_F && S_ISREG(st->st_mode)) out->push_back(p + prefix);
             return 0;
         },
         16, FTW_PHYS);
    std::sort(result.begin(), result.end());
    return result;
}

TestHost::TestHost() {
    char name[] = "/tmp/kqcache-e2e-XXXXXX";
    if (mkdtemp(name) == nullptr) return;
    dir_ = name;
    ok_ = kqsim::host_create(dir_ + "/h", &host_) == 0;
}

TestHost::~TestHost() {
    if (dir_.empty()) return;
    nftw(dir_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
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
    if (kqsim::add_container(host_, spec) != 0) {
        ok_ = false;
        return "";
    }
    return Uuid(id);
}

bool TestHost::Write(const std::vector<int> &ids, const std::string &rel, const std::string &content) const {
    for (int id : ids)
        if (!WriteFile(Private(id, rel), content)) return false;
    return true;
}

std::string TestHost::Private(int id, const std::string &rel) const { return kqsim::files_dir(host_, id) + rel; }

std::string TestHost::Area(const std::string &uuid, const std::string &rel, const std::string &source) const {
    return kqsim::template_dir(host_) + "/vc/" + uuid + "/" + source + rel;
}

std::string TestHost::Uuid(int id) const {
    std::string uuid;
    kqsim::container_uuid(host_, id, &uuid);
    return uuid;
}

kqsim::RunResult TestHost::Run(const std::vector<std::string> &args, const std::vector<std::string> &prefix) const {
    std::vector<std::string> argv = prefix;
    argv.push_back("kqcache");
    argv.insert(argv.end(), args.begin(), args.end());
    kqsim::RunResult result;
    if (kqsim::run_in_host(host_, argv, {}, &result) != 0) {
        result.status = -1;
        result.err = std::string("run_in_host: ") + kqsim::last_error();
    }
    return result;
}

std::vector<std::string> TestHost::Log() const {
    std::vector<std::string> lines;
    kqsim::read_log(host_, &lines);
    return lines;
}

std::vector<int> TestHost::Mounts() const { return kqsim::mounted_containers(host_); }

bool TestHost::WriteLock(const std::string &name, long pid, const std::string &word) const {
    return WriteFile(Path("/kq/lock/" + name), std::to_string(pid) + "\n" + word + "\n", 0600);
}

std::vector<std::string> TestHost::Spool() const {
    std::vector<std::string> names;
    DIR *d = opendir(Path("/var/spool/corvanta/kqcache").c_str());
    if (d == nullptr) return names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::string LinkText(const std::string &uuid, const std::string &rel) { return "////vc/" + uuid + "/___" + rel; }

std::string Entry(const TestHost &h, int id, const std::string &rel, const std::string &content) {
    std::string path = h.Private(id, rel);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    std::string kind, text;
    if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        text.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        kind = "symlink:";
    } else if (S_ISREG(st.st_mode)) {
        std::string data = ReadFile(path);
        if ((st.st_mode & S_ISVTX) == 0 || data.compare(0, 4, "////") != 0)
            return data == content ? "file" : "file:differs";
        text = data;
        kind = "shortcut:";
    } else {
        return "other";
    }
    if (text.compare(0, 4, "////") != 0) return "other";
    std::string area = kqsim::template_dir(h.sim()) + "/" + text.substr(4);
    struct stat ast;
    bool good = lstat(area.c_str(), &ast) == 0 && S_ISREG(ast.st_mode) && ReadFile(area) == content;
    return kind + text + (good ? "" : ":bad");
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::string Join(const std::vector<std::string> &words, const std::string &sep) {
    std::string s;
    for (size_t i = 0; i < words.size(); i++) s += (i ? sep : "") + words[i];
    return s;
}

std::string M(const char *format, ...) {
    char buf[16384];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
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

std::string WalkStart(int id, bool v4) { return M("Processing %s VE %d", v4 ? "KQFSv2" : "KQFS  ", id); }

std::string WalkEnd(int id, int files, bool v4) {
    return M("%s VE %d %10d regular files", v4 ? "KQFSv2" : "KQFS  ", id, files);
}

std::string Walk(int id, int files, bool v4) { return WalkStart(id, v4) + WalkEnd(id, files, v4); }

std::string Stale(const std::string &lock_name) { return "Removing stale lock file /kq/lock/" + lock_name + "\n"; }

std::string Show(const kqsim::RunResult &r) {
    return "status " + std::to_string(r.status) + ", stderr:\n" + r.err + "---- stdout:\n" + r.out;
}

}  // namespace kqcache_e2e
