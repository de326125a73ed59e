// Disk quota of the container and the private-area optimisation: the
// platform commands "/usr/sbin/kqquota" and "/usr/sbin/kqfsutil", run
// through the shell, and the test that the restored files fit.
#ifndef KQ_UNCACHE_QUOTA_H_
#define KQ_UNCACHE_QUOTA_H_

#include <cstdint>
#include <cstdio>
#include <string>

#include "support/host_paths.h"  // kQuotaCommand, kFsutilCommand

inline constexpr int kExitOptimizeFailed = 5;
inline constexpr int kExitBlockQuota = 50;
inline constexpr int kExitInodeQuota = 51;
inline constexpr int kExitQuotaExceeded = 53;

// Block figures in 1 KiB blocks, then inode figures.
struct QuotaFigures {
    uint32_t block_used = 0, block_soft = 0, block_hard = 0;
    uint32_t inode_used = 0, inode_soft = 0, inode_hard = 0;
};

// The option passed to the platform commands: "-q" under quiet, "-v" when
// verbose is 3 or more, else "".
const char *command_option();

// `text` as one shell word: unchanged when it holds only letters, digits
// and "/._-+,:@%=", else in single quotes.
std::string shell_word(const std::string &text);

// "/usr/sbin/kqquota <opt> <verb> <ctid>" (verb "on" or "off").
std::string quota_switch_command(const char *verb, int ctid);

// "/usr/sbin/kqfsutil[ -q| -v] --oA=do -t <template> <private>" into
// *command.  Returns 0, or -1 when it would not fit in 4096 bytes.
int optimize_command(const std::string &template_area, const std::string &ve_private,
                     std::string *command);

// Runs the quota-on / quota-off command; a failure prints "Failed to turn
// quota on for Container %d\n" / "... off ..." and is otherwise ignored.
void quota_on(int ctid);
void quota_off(int ctid);

// Runs the optimisation command with its progress text.  Returns 0, or 5
// after "Failed (return code %d)\n" and the --skipoptimize hint (also when
// the command does not fit).
int optimize_private_area(int ctid, const std::string &template_area,
                          const std::string &ve_private);

// Reads the two lines of "kqquota -b show" from `in` into *figures.
// Returns 0; 50 when the block line is missing or holds fewer than three
// numbers; 51 for the inode line (messages printed).
int parse_quota_output(FILE *in, int ctid, QuotaFigures *figures);

// Starts "/usr/sbin/kqquota -b show <ctid>" and parses its output.
// Returns 0, 50 (also when it cannot be started) or 51.
int read_quota(int ctid, QuotaFigures *figures);

// KiB blocks needed for `bytes`: the total raised to whole KiB once.
uint64_t blocks_needed(int64_t bytes);

// Tests whether `bytes` more fit into the quota: beyond the hard limit
// prints "ERROR: Uncaching Container %d will exceed quota hardlimit!\n"
// and returns 53 unless `noquota`; beyond the soft limit prints a
// warning.  Returns 0 to go on.
int test_quota(int ctid, const QuotaFigures &figures, int64_t bytes, int noquota);

#endif  // KQ_UNCACHE_QUOTA_H_
