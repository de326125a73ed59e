/*
 * Builds and runs the shell commands that switch the quota, read the quota and optimise the
 * private area, and checks whether the restored data fits the block quota. The quiet and verbose
 * globals choose the one option passed on to each command, and paths put into a command are first
 * made single shell words. Standard error is flushed before every child starts, so messages
 * printed so far come before the child's output. read_quota reads through a pipe,
 * parse_quota_output turns its two lines into QuotaFigures, and test_quota compares those with the
 * bytes to be restored.
 */
#include "uncache/quota.h"

#include <cstdlib>
#include <cstring>

#include "support/fileutil.h"
#include "support/message.h"

namespace {

constexpr size_t kQuotaLineSize = 4096;

int run_command(const std::string &command) {
    fflush(stderr);
    return system(command.c_str());
}

// Closes a popen stream on every path.
class Pipe {
  public:
    // Takes over the stream. A null stream from a failed popen is accepted and left alone by the
    // destructor.
    explicit Pipe(FILE *stream) : stream_(stream) {}
    ~Pipe() {
        if (stream_ != nullptr) pclose(stream_);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    FILE *get() const { return stream_; }

  private:
    FILE *stream_;
};

}  // namespace

const char *command_option() {
    // quiet wins: when both are set, only -q is passed.
    if (quiet) return "-q";
    if (verbose >= 3) return "-v";
    return "";
}

std::string shell_word(const std::string &text) {
    // Empty text is never plain, so it comes out as '' and still counts as one word.
    bool plain = !text.empty();
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr("/._-+,:@%=", c) != nullptr)) {
            plain = false;
        }
    }
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // A quote cannot appear inside single quotes, so it closes them, adds an escaped quote
            // and reopens them: x'y becomes 'x'\''y'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string quota_switch_command(const char *verb, int ctid) {
    // With no option, both spaces around it stay, giving "/usr/sbin/kqquota  on 101".
    return std::string(kQuotaCommand) + " " + command_option() + " " + verb + " " +
           std::to_string(ctid);
}

int optimize_command(const std::string &template_area, const std::string &ve_private,
                     std::string *command) {
    std::string text = kFsutilCommand;
    if (quiet) {
        text += " -q";
    } else if (verbose >= 3) {
        text += " -v";
    }
    text += " --oA=do -t " + shell_word(template_area) + " " + shell_word(ve_private);
    // The whole command must be shorter than kMaxPath bytes; otherwise *command is left untouched.
    if (text.size() >= kMaxPath) return -1;
    *command = text;
    return 0;
}

void quota_on(int ctid) {
    if (run_command(quota_switch_command("on", ctid)) != 0) {
        fprintf(stderr, "Failed to turn quota on for Container %d\n", ctid);
    }
}

void quota_off(int ctid) {
    if (run_command(quota_switch_command("off", ctid)) != 0) {
        fprintf(stderr, "Failed to turn quota off for Container %d\n", ctid);
    }
}

int optimize_private_area(int ctid, const std::string &template_area,
                          const std::string &ve_private) {
    std::string command;
    bool fits = optimize_command(template_area, ve_private, &command) == 0;
    // There is no newline yet; the flush shows the text while the command runs.
    fprintf(stderr, "Optimizing private area for Container %d ...", ctid);
    fflush(stderr);
    // Starting at -1 sends the too-long case through the failure path, which then reports return
    // code -1.
    int status = -1;
    if (!fits) {
        fputs("\nThe template area and private area paths are too long for the command.\n", stderr);
    } else {
        status = run_command(command);
    }
    if (status != 0) {
        fprintf(stderr, "Failed (return code %d)\n", status);
        fputs("Use --skipoptimize option to cache without optimizing!\n", stderr);
        return kExitOptimizeFailed;
    }
    // Three backspaces step back over the "..." so that "Done." overwrites it on a terminal.
    fputs("\b\b\bDone.\n", stderr);
    return 0;
}

int parse_quota_output(FILE *in, int ctid, QuotaFigures *figures) {
    char line[kQuotaLineSize];
    // %14u caps the digits of each number. A missing line, or one with fewer than three numbers,
    // fails, and the figures read before the failure stay in *figures.
    if (fgets(line, sizeof line, in) == nullptr ||
        sscanf(line, "%14u %14u %14u", &figures->block_used, &figures->block_soft,
               &figures->block_hard) < 3) {
        fprintf(stderr, "Error while reading block quota for Container %d\n", ctid);
        return kExitBlockQuota;
    }
    if (fgets(line, sizeof line, in) == nullptr ||
        sscanf(line, "%14u %14u %14u", &figures->inode_used, &figures->inode_soft,
               &figures->inode_hard) < 3) {
        fprintf(stderr, "Error while reading inode quota for Container %d\n", ctid);
        return kExitInodeQuota;
    }
    return 0;
}

int read_quota(int ctid, QuotaFigures *figures) {
    std::string command = std::string(kQuotaCommand) + " -b show " + std::to_string(ctid);
    fflush(stderr);
    // The Pipe closes the stream with pclose on either return below.
    Pipe pipe(popen(command.c_str(), "r"));
    if (pipe.get() == nullptr) {
        fputs("Failed to read Container quota (kqquota show)\n", stderr);
        return kExitBlockQuota;
    }
    return parse_quota_output(pipe.get(), ctid, figures);
}

uint64_t blocks_needed(int64_t bytes) {
    // Zero or negative sizes need no blocks. Otherwise the total is rounded up once: 1025 bytes
    // gives (1025 + 1023) >> 10 = 2.
    if (bytes <= 0) return 0;
    return (static_cast<uint64_t>(bytes) + 1023) >> 10;
}

int test_quota(int ctid, const QuotaFigures &figures, int64_t bytes, int noquota) {
    // The sum is done in 64 bits, so 4294967295 used blocks plus one more exceeds a hard limit of
    // 4294967295 instead of wrapping to 0.
    uint64_t total = static_cast<uint64_t>(figures.block_used) + blocks_needed(bytes);
    // A limit counts as exceeded only when it is passed; reaching it exactly is allowed. The hard
    // test comes first and returns, so no soft warning follows it, and noquota keeps the error
    // text but lets the run go on.
    if (total > figures.block_hard) {
        fprintf(stderr, "ERROR: Uncaching Container %d will exceed quota hardlimit!\n", ctid);
        return noquota ? 0 : kExitQuotaExceeded;
    }
    if (total > figures.block_soft) {
        fprintf(stderr, "WARNING: Uncaching Container %d will exceed quota softlimit!\n", ctid);
    }
    return 0;
}
