// kill_at: runs a program and kills it with SIGKILL on entry to
// the N-th system call of a group, before that call takes effect.  Used by
// the crash-safety tests of kquncache and kqcache to stop runs at exact points.
//
//   kill_at GROUP N PROGRAM [ARGUMENT]...
//
// GROUP: "rename" (rename, renameat, renameat2), "link" (link, linkat),
// "create" (open / openat with O_CREAT), "fallocate", "munmap".  Only the
// program's own process is traced, not the commands it starts.  Prints
// "killed" on standard output when the kill point was reached, and exits
// with the program's status (128 + signal number when it was killed).
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool in_group(const std::string &group, const struct __ptrace_syscall_info &info) {
    long nr = static_cast<long>(info.entry.nr);
    const auto *args = info.entry.args;
    if (group == "rename") return nr == SYS_rename || nr == SYS_renameat || nr == SYS_renameat2;
    if (group == "link") return nr == SYS_link || nr == SYS_linkat;
    if (group == "create") {
        return (nr == SYS_open && (args[1] & O_CREAT) != 0) ||
               (nr == SYS_openat && (args[2] & O_CREAT) != 0);
    }
    if (group == "fallocate") return nr == SYS_fallocate;
    if (group == "munmap") return nr == SYS_munmap;
    return false;
}

int status_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s GROUP N PROGRAM [ARGUMENT]...\n", argv[0]);
        return 2;
    }
    std::string group = argv[1];
    long target = strtol(argv[2], nullptr, 10);
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
        raise(SIGSTOP);
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    int status;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 2;
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           reinterpret_cast<void *>(static_cast<long>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)));
    long seen = 0;
    int deliver = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr,
                   reinterpret_cast<void *>(static_cast<long>(deliver))) != 0)
            return 2;
        deliver = 0;
        if (waitpid(child, &status, 0) != child) return 2;
        if (WIFEXITED(status) || WIFSIGNALED(status)) return status_of(status);
        if (!WIFSTOPPED(status)) continue;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal for the program itself (exec's SIGTRAP is swallowed).
            if (WSTOPSIG(status) != SIGTRAP) deliver = WSTOPSIG(status);
            continue;
        }
        struct __ptrace_syscall_info info;
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, reinterpret_cast<void *>(sizeof info), &info) <=
            0)
            continue;
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY || !in_group(group, info)) continue;
        if (++seen == target) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            printf("killed\n");
            fflush(stdout);
            return status_of(status);
        }
    }
}
