// The stall harness of the kqpkglink end-to-end tests, and the test
// binary's main.
//
// To change a file between the scan and the re-link, the harness runs the
// program with standard error on a pipe of one page whose first bytes it
// fills itself, so that the pipe is full exactly when the program has
// printed a given number of bytes: its next message (the start of the
// re-link) blocks.  The harness then changes the file, drains the pipe and
// passes the program's messages and exit status on.
//
//   test-binary --pkglink-stall-harness PRINTED VICTIM COMMAND ARGS...
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/pkglink_e2e_util.h"

namespace pkglink_e2e {

namespace {

constexpr int kPipeBytes = 4096;
constexpr int kHarnessFailed = 99;

int Fail(const char *what) {
    fprintf(stderr, "harness: %s: %s\n", what, strerror(errno));
    return kHarnessFailed;
}

// Changes the first byte of `path`, keeping its size.
int ChangeFirstByte(const char *path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    char byte;
    int rc = pread(fd, &byte, 1, 0) == 1 ? 0 : -1;
    byte = static_cast<char>(byte ^ 0x5a);
    if (rc == 0 && pwrite(fd, &byte, 1, 0) != 1) rc = -1;
    close(fd);
    return rc;
}

}  // namespace

int HarnessMain(int argc, char **argv) {
    if (argc < 5) return kHarnessFailed;
    long printed = strtol(argv[2], nullptr, 10);
    const char *victim = argv[3];
    if (printed < 0 || printed > kPipeBytes) return kHarnessFailed;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe");
    if (fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes) != kPipeBytes) return Fail("pipe size");
    std::string padding(static_cast<size_t>(kPipeBytes - printed), '#');
    if (!padding.empty() && write(fds[1], padding.data(), padding.size()) != static_cast<ssize_t>(padding.size())) {
        return Fail("padding");
    }
    pid_t pid = fork();
    if (pid < 0) return Fail("fork");
    if (pid == 0) {
        dup2(fds[1], 2);
        execvp(argv[4], argv + 4);
        _exit(127);
    }
    close(fds[1]);
    // Wait until the pipe is full: the program has printed `printed` bytes
    // and its next message cannot be written.
    bool stalled = false;
    bool exited = false;
    int status = 0;
    for (int i = 0; i < 2000 && !stalled && !exited; i++) {
        int queued = 0;
        if (ioctl(fds[0], FIONREAD, &queued) == 0 && queued == kPipeBytes) stalled = true;
        if (!stalled && waitpid(pid, &status, WNOHANG) == pid) exited = true;
        if (!stalled && !exited) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int changed = stalled ? ChangeFirstByte(victim) : -1;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    if (!exited) waitpid(pid, &status, 0);
    fputs(out.substr(padding.size()).c_str(), stderr);
    if (!stalled) fputs("harness: the program never stalled\n", stderr);
    if (changed != 0) return kHarnessFailed;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace pkglink_e2e

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], pkglink_e2e::kHarnessFlag) == 0) return pkglink_e2e::HarnessMain(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
