/*
 * Implements the helpers of the kqpkglink end-to-end tests: setting up a container and its files
 * on a simulated host, running the program directly or under the stall harness, reading back what
 * each entry became, and rebuilding the exact texts the program prints to standard error. Setup
 * runs AddContainer, then WriteStandardFiles, then BuildSet, which makes the package set from the
 * files already in the container, so each set file starts out identical to its container copy. The
 * text builders take the same counts the program reports, so tests can compare standard error byte
 * for byte.
 */
#include "tests/pkglink_e2e_util.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sim/host/util.h"

namespace pkglink_e2e {

bool TestHost::AddContainer(const kqsim::ContainerSpec &spec) { return kqsim::add_container(host_, spec) == 0; }

// Parent directories are taken from the path up to its last '/', and are made before the write.
bool TestHost::WriteFile(int id, const std::string &path, const std::string &content) {
    std::string full = File(id, path);
    return kqsim::make_dirs(full.substr(0, full.rfind('/'))) == 0 && kqsim::write_file(full, content) == 0;
}

kqsim::RunResult TestHost::Run(const std::vector<std::string> &args) const { return RunProgram("kqpkglink", args); }

kqsim::RunResult TestHost::RunStalled(size_t printed, const std::string &victim,
                                      const std::vector<std::string> &args) const {
    // readlink does not end the name with a NUL, so it is ended here; on failure n is -1 and the
    // name is left empty. This binary is then started again with kHarnessFlag, the byte count and
    // the victim, in the order HarnessMain reads argv[1] to argv[3].
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    return RunProgram("kqpkglink", args, {self, kHarnessFlag, std::to_string(printed), victim});
}

bool WriteStandardFiles(TestHost *h, int id) {
    const char *names[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; i++) {
        // File i gets 1000*(i+1) bytes with seed i+1, so a is 1000 bytes of seed 1 and d is 4000
        // bytes of seed 4, 10000 bytes in all.
        if (!h->WriteFile(id, std::string("/usr/bin/") + names[i], Pattern(1000 * (i + 1), i + 1))) return false;
    }
    return h->WriteFile(id, "/etc/extra", Pattern(5000, 9));
}

bool BuildSet(TestHost *h, int id, const std::vector<std::string> &compatible,
              const std::vector<kqsim::PackageSpec> &packages) {
    const kqsim::PackageSetSpec spec{"centos", "5", compatible, id, packages};
    return kqsim::build_package_set(h->host(), spec) == 0;
}

std::string Entry(const TestHost &h, int id, const std::string &path) {
    std::string full = h.File(id, path);
    struct stat st;
    // lstat does not follow links, so a symlink is reported by its own target.
    if (lstat(full.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "symlink:" + e2e::LinkTarget(full);
    std::string content = e2e::ReadFile(full);
    // A regular file with the sticky bit counts as a shortcut, whose content is the reference;
    // mode 01644 prints as "1644".
    if (S_ISREG(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
        char mode[16];
        snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
        return "shortcut:" + content + ":" + mode;
    }
    return "file:" + std::to_string(st.st_size);
}

std::vector<std::string> TempReferences(const TestHost &h, int id) {
    // nftw takes a plain function pointer, so the callback cannot capture anything; it reaches the
    // result vector through this static pointer, which is set just before the walk.
    static std::vector<std::string> *found;
    std::vector<std::string> result;
    found = &result;
    nftw(kqsim::private_dir(h.host(), id).c_str(),
         [](const char *p, const struct stat *, int, struct FTW *f) {
             // f->base is the offset of the last name in p, so only the base name is compared;
             // FTW_PHYS keeps the walk from following symlinks.
             if (strcmp(p + f->base, "kqpkglink-temporary.lnk") == 0) found->push_back(p);
             return 0;
         },
         16, FTW_PHYS);
    return result;
}

std::string LoadText(const std::string &set, const std::vector<int> &progress, int total) {
    std::string text = "Loading package set " + set;
    char line[128];
    for (int count : progress) {
        // Each progress step starts with \r, so on a terminal it overwrites the step before it.
        snprintf(line, sizeof line, "\rLoading package set %s:\t%10d...", set.c_str(), count);
        text += line;
    }
    snprintf(line, sizeof line, "\rPackage set %s loaded:    %10d files\n", set.c_str(), total);
    return text + line;
}

std::vector<int> Seq(int n) {
    std::vector<int> v;
    for (int i = 1; i <= n; i++) v.push_back(i);
    return v;
}

std::string ScanText(int ctid, const std::vector<int> &progress, int found, long long bytes) {
    std::string text = "Scanning Container " + std::to_string(ctid) + "...";
    for (int count : progress) {
        text += "\rScanning Container " + std::to_string(ctid) + ":  " + std::to_string(count) + "...";
    }
    text += "\rContainer " + std::to_string(ctid) + " is scanned. " + std::to_string(found) + " files to re-link.\n";
    // Above 8192 bytes the size is printed in kilobytes, rounded down: 10000 bytes gives "9K
    // bytes".
    if (bytes > 8192) return text + "Total size of file to re-link: " + std::to_string(bytes / 1024) + "K bytes\n";
    return text + "Total size of file to re-link: " + std::to_string(bytes) + " bytes\n";
}

std::string RelinkText(int ctid, const std::vector<std::string> &events, const std::string &set) {
    std::string id = std::to_string(ctid);
    std::string text = "Re-linking mounted Container " + id + "...";
    int count = 0;
    for (const std::string &event : events) {
        if (!event.empty()) {
            text += event;
            continue;
        }
        // Only empty events advance the count, and a skip message is inserted as it stands without
        // being counted, so {"", "msg", ""} ends with "2 files linked".
        text += "\rRe-linking mounted Container " + id + ":     " + std::to_string(++count) + "  ";
    }
    return text + "\rContainer " + id + ": " + std::to_string(count) + " files linked to " + set + ".\n";
}

}  // namespace pkglink_e2e
