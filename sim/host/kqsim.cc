// kqsim: makes simulated container hosts and runs commands inside them.
#include <stdio.h>
#include <string.h>

#include "sim/host/kqsim_verbs.h"

namespace {

// Printed to stdout for --help, -h or help, and to stderr when no verb is given.
const char kHelp[] =
    "usage: kqsim VERB HOST [ARGUMENTS]\n"
    "\n"
    "Makes and drives a simulated container host: a directory HOST whose trees\n"
    "appear at /etc/sysconfig, /kq and /var/spool/corvanta while a command runs in\n"
    "it, with stand-ins for /usr/sbin/kqctl, kqquota and kqfsutil.\n"
    "\n"
    "  create HOST\n"
    "      Creates the host tree (HOST must be missing or empty).\n"
    "  add HOST ID [--layout N] [--fs 3|4|none|TEXT] [--uuid UUID|none]\n"
    "             [--name NAME] [--ostemplate NAME] [--mounted] [--conf LINE]...\n"
    "      Adds container ID (1..2147483647): ID.conf with VE_ROOT=/kq/root/$VEID\n"
    "      and VE_PRIVATE=/kq/private/$VEID, the private area and root. --layout\n"
    "      (default 4, any integer) goes to sim/layouts; files lie in\n"
    "      private/root for layout 0, else in private/fs/root. --fs sets the\n"
    "      VERSION link (3: 005.003, 4: 005.004, the default; none: no link),\n"
    "      placed in private/ for layouts below 4, in private/fs/ from 4 on.\n"
    "      --uuid none writes no UUID (default: a new random one). --conf adds a\n"
    "      line to ID.conf as given (e.g. --conf 'KQCACHE=\"c1\"').\n"
    "  fill HOST ID... [--files N] [--changed SHARE] [--extra SHARE] [--seed N]\n"
    "             [--min-size SIZE] [--max-size SIZE] [--large SHARE] [--large-max SIZE]\n"
    "      Writes one generated template tree of N files (default 1000) into each\n"
    "      container; each holds round(SHARE*N) of them changed (same size, other\n"
    "      content) and round(SHARE*N) extra files of its own. Sizes are\n"
    "      log-uniform in [min, max] (default 2K..64K), a share of large files\n"
    "      (default 0.005) up to --large-max (default 4M). Same seed, same tree.\n"
    "  pkgset HOST PKGSET VERSION --from ID [--compatible OSTEMPLATE]...\n"
    "             --package WORD[+i386|+all]=PATH[,PATH...]...\n"
    "      Builds template_dir/PKGSET/conf/PKGSET.conf.VERSION listing the OS\n"
    "      templates under %compatible_sets and the words under %version, and the\n"
    "      package directories WORD, WORD_i386 or WORD_all holding copies of the\n"
    "      files of container ID below the root-relative PATHs.\n"
    "  cache HOST NAME --from ID [--prefix PATH]...\n"
    "      Builds the named cache template_dir/kqcaches/NAME from the files of\n"
    "      container ID below the PATHs (default: all).\n"
    "  attach HOST ID NAME\n"
    "      Turns every file of container ID equal to the file at the same path of\n"
    "      named cache NAME into a link \"////kqcaches/NAME/PATH\" and adds NAME to\n"
    "      the KQCACHE line of ID.conf.\n"
    "  mount HOST ID | umount HOST ID\n"
    "      Lists the container as mounted (or not) in sim/mounts.\n"
    "  quota HOST ID BLOCK_USED BLOCK_SOFT BLOCK_HARD INODE_USED INODE_SOFT INODE_HARD\n"
    "  quota HOST ID --text TEXT\n"
    "      Sets what \"kqquota -b show ID\" prints (figures, or TEXT as given).\n"
    "  fail HOST COMMAND[.VERB] STATUS\n"
    "      Makes the stand-in kqctl, kqquota or kqfsutil (for one verb only, e.g.\n"
    "      kqctl.umount) exit with STATUS; STATUS 0 clears it.\n"
    "  fault HOST ID PATH busy|change|cachefail|replacefail|none\n"
    "      Sets the file-system fault of the file at root-relative PATH.\n"
    "  run HOST [--] COMMAND [ARGUMENT]...\n"
    "      Runs COMMAND inside the host (private mount namespace, needs root)\n"
    "      with KQSIM_HOST=HOST; mounted containers have VE_ROOT bound to their\n"
    "      private root. The simulated programs next to kqsim come first in PATH.\n"
    "      Exits with the command's status (125: the host view failed).\n"
    "  log HOST [--clear]\n"
    "      Prints (or empties) the log of the platform commands run in HOST.\n"
    "\n"
    "SIZE takes the suffixes K and M. Exit status: 0 done, 1 failed, 2 bad usage.\n";

// Maps a verb word to the function that parses the rest of the command line.
struct Verb {
    const char *name;
    int (*run)(int argc, char **argv);
};

// mount and umount share verb_mount, so the only thing that tells them apart is the verb word
// passed to it as argv[0].
const Verb kVerbs[] = {
    {"create", kqsim::tool::verb_create}, {"add", kqsim::tool::verb_add},
    {"fill", kqsim::tool::verb_fill},     {"pkgset", kqsim::tool::verb_pkgset},
    {"cache", kqsim::tool::verb_cache},   {"attach", kqsim::tool::verb_attach},
    {"mount", kqsim::tool::verb_mount},   {"umount", kqsim::tool::verb_mount},
    {"quota", kqsim::tool::verb_quota},   {"fail", kqsim::tool::verb_fail},
    {"fault", kqsim::tool::verb_fault},   {"run", kqsim::tool::verb_run},
    {"log", kqsim::tool::verb_log},
};

}  // namespace

// Exit status 0 means done, 1 means failed and kUsage means bad usage, as the help text states.
int main(int argc, char **argv) {
    // With no verb the help goes to stderr and the status is the usage code, not 0.
    if (argc < 2) {
        fputs(kHelp, stderr);
        return kqsim::tool::kUsage;
    }
    // Checking for help before the table lookup means "help" can never be taken as a verb.
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "help") == 0) {
        fputs(kHelp, stdout);
        return 0;
    }
    // The verb gets argv shifted by one, so its argv[0] is the verb word itself and its option
    // parsing starts after it; the search is linear, and the first entry whose name matches wins.
    for (const Verb &v : kVerbs)
        if (strcmp(argv[1], v.name) == 0) return v.run(argc - 1, argv + 1);
    return kqsim::tool::complain(kqsim::tool::kUsage, "unknown verb '%s' (see kqsim --help)",
                                 argv[1]);
}
