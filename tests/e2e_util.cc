/*
 * Implements the end-to-end helpers. SimHost makes its kqsim host inside the temporary directory
 * held by dir_. Its run, log and configuration readers all pass host_ to kqsim calls. The free
 * functions read and write host files and refuse to follow a link at the final path component.
 */
#include "tests/e2e_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "testing/test_util.h"

namespace e2e {

// Passes a fixed third argument, 7, to kqtest::Pattern, so callers vary only size and seed.
std::string Pattern(size_t size, unsigned seed) { return kqtest::Pattern(size, seed, 7); }

SimHost::SimHost(const std::string &prefix) : dir_("/tmp", prefix) {
    // An empty path means the temporary directory could not be made; ok_ then stays false and
    // host_ keeps its default state.
    if (dir_.path().empty()) return;
    // The host lives one level down, at scratch()/h, and ok_ is true only when host_create returns
    // 0.
    ok_ = kqsim::host_create(dir_.path() + "/h", &host_) == 0;
}

kqsim::RunResult SimHost::RunProgram(const std::string &program, const std::vector<std::string> &args,
                                     const std::vector<std::string> &prefix) const {
    // The command line is prefix, then program, then args: prefix {"env", "X=1"}, program
    // "kqcache" and args {"-v", "101"} give env X=1 kqcache -v 101.
    std::vector<std::string> argv = prefix;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    kqsim::RunResult result;
    // On a nonzero return the status is forced to -1 and err is overwritten with the kqsim error
    // text, whatever run_in_host left in result.
    if (kqsim::run_in_host(host_, argv, {}, &result) != 0) {
        result.status = -1;
        result.err = std::string("run_in_host: ") + kqsim::last_error();
    }
    return result;
}

std::vector<std::string> SimHost::Log() const {
    std::vector<std::string> lines;
    // The return of read_log is ignored, so callers cannot tell a failed read from an empty log.
    kqsim::read_log(host_, &lines);
    return lines;
}

std::string SimHost::ConfText(int id) const { return ReadFile(kqsim::conf_path(host_, id)); }

std::string ReadFile(const std::string &path) {
    std::string data;
    // With O_NOFOLLOW, open fails when the last path component is a symbolic link, so a link reads
    // as "".
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    close(fd);
    return data;
}

bool WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    // Starts at i = 1 so a leading slash is not tried as an empty path; "/a/b/f" makes "/a" and
    // then "/a/b", and errors such as EEXIST are ignored.
    for (size_t i = 1; i < path.size(); i++)
        if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // The mode given to open applies only to a new file and is masked by umask; fchmod sets it
    // exactly, even after a failed write.
    ok = fchmod(fd, mode) == 0 && ok;
    return close(fd) == 0 && ok;
}

std::string LinkTarget(const std::string &path) {
    char target[4096];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    // readlink does not terminate the text, so the length comes from n; -1 or 0 gives "".
    return std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
}

std::vector<std::string> Names(const std::string &dir) {
    std::set<std::string> names = kqtest::Entries(dir);
    return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace e2e
