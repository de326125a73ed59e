// The command line of kqcache: options, obsolete options, container words.
#include <getopt.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cache/kqcache.h"
#include "platform/kqctl.h"
#include "support/container_id.h"
#include "support/message.h"

namespace {

// Long options without a short form.
enum : int {
    // The values start at 256, above every character code, so a long-only option can never be
    // mistaken for a short letter in the switch of parse_command_line.
    kOptSkipOptimize = 256,
    kOptSkipLock,
    kOptVersion,
    kOptPrintSummary,
    kOptErrorStatus,
    kOptProgress,
};

// A colon after c, s and n means they take an argument. These letters must match the short forms
// in kLongOptions and the cases handled in parse_command_line.
const char kShortOptions[] = "dhqac:rts:n:fvoC";

// The all-null entry ends the table for getopt_long. long_options() hands this table out so that
// the tests can resolve abbreviations against it.
const struct option kLongOptions[] = {
    {"delete", no_argument, nullptr, 'd'},
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"optimize", no_argument, nullptr, 'o'},
    {"cachearea", no_argument, nullptr, 'r'},
    {"size-limit", required_argument, nullptr, 's'},
    {"force", no_argument, nullptr, 'f'},
    {"skipoptimize", no_argument, nullptr, kOptSkipOptimize},
    {"skiplock", no_argument, nullptr, kOptSkipLock},
    {"version", no_argument, nullptr, kOptVersion},
    {"clean", no_argument, nullptr, 'C'},
    {"comm-index", required_argument, nullptr, 'c'},
    {"cache-name", required_argument, nullptr, 'n'},
    {"test", no_argument, nullptr, 't'},
    {"append", no_argument, nullptr, 'a'},
    // Additions to the options above; none is a prefix of an option above
    // or shares a prefix with one, so that every abbreviation of those
    // means what it meant.
    {"print-summary", no_argument, nullptr, kOptPrintSummary},
    {"error-status", no_argument, nullptr, kOptErrorStatus},
    {"progress", no_argument, nullptr, kOptProgress},
    {nullptr, 0, nullptr, 0},
};

// The usage text after its first line.
const char kUsageBody[] =
    "\t-h, --help\t\tprint this text\n"
    "\t-q, --quiet\t\tQuiet mode.\n\t\t\t\tPrint only error messages\n"
    "\t    --version\t\tPrint program version and exit.\n"
    "\t-v, --verbose\t\tVerbose mode.\n\t\t\t\tPrint additional debugging information.\n"
    "\t\t\t\tMultiple -v options increases verbosity.\n\t\t\t\tMaximum is 2.\n"
    "\t-r, --cachearea\t\tProcess only per-container template area (cache).\n"
    "\t\t\t\tUseful after restore from backup and migration.\n"
    "\t-C, --clean\t\tClean Container's cache directory according to CT\n"
    "\t-s N, --size-limit N\tDo not process files smaller than N bytes.\n"
    "\t\t\t\tBy default - 2048 bytes.\n";

// A decimal number from 0 to INT_MAX, digits only.
bool parse_size_limit(const char *text, int *value) {
    // An empty argument is refused, so "-s" followed by an empty word does not mean 0.
    if (*text == '\0') return false;
    long long n = 0;
    // A sign or a space fails isdigit, so "-1" and " 5" are refused. Leading zeros are accepted:
    // "007" gives 7.
    for (const char *p = text; *p != '\0'; p++) {
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        n = n * 10 + (*p - '0');
        // The check after each digit keeps n at or below INT_MAX before the next multiplication,
        // so n cannot overflow. For example, "2147483648" reaches 2147483648 on its last digit and
        // is refused.
        if (n > INT_MAX) return false;
    }
    *value = static_cast<int>(n);
    // The value is written only on success, so a refused argument leaves size_limit as it was.
    return true;
}

// The container named by `word`: a positive number, or a known name.
bool container_of_word(const char *word, int *ctid) {
    // Numeric words are tried first. A word that parse_container_id rejects, such as "0" or "12x"
    // in the tests, falls through to the name lookup.
    if (parse_container_id(word, ctid) == 0) return true;
    // The zero-filled buffer holds twice the word's length plus a terminator, and its size is
    // passed to kqctl_convertstr as the limit.
    size_t size = 2 * strlen(word) + 1;
    std::vector<char> converted(size, '\0');
    int id = 0;
    // Both the conversion and the lookup must return 0. If either fails, *ctid is left untouched.
    if (kqctl_convertstr(word, converted.data(), static_cast<int>(size)) == 0 &&
        kqctl_get_envid_by_name(converted.data(), &id) == 0) {
        *ctid = id;
        return true;
    }
    return false;
}

}  // namespace

const struct option *long_options() { return kLongOptions; }

void print_usage(const char *program) {
    fprintf(stderr, "\nUsage: %s [options] ctid-or-name-list\n\n", program);
    fputs(kUsageBody, stderr);
}

int parse_command_line(int argc, char **argv) {
    // With glibc, setting optind to 0 also resets getopt's internal scan and argument-permutation
    // state. The tests rely on this because they parse many times in one process.
    optind = 0;  // a full start, also when called again
    int option;
    // getopt_long permutes argv, so options after container words are still read, as in "5
    // --delete". The container words are then those from optind on.
    while ((option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        // Only -d, -C and -r set an action. Every other case leaves ACTION_NONE, so it does not
        // count toward the one-action rule.
        int action = ACTION_NONE;
        switch (option) {
            case 'd': action = ACTION_DELETE; break;
            case 'C': action = ACTION_CLEAN; break;
            case 'r': action = ACTION_CACHE_AREA; break;
            // Help returns 0 at once and ignores everything after it, including container words.
            case 'h': print_usage(argv[0]); return kExitOk;
            // Each -v adds one to whatever value the counter had before the call.
            case 'v': verbose++; break;
            case 'q': quiet = 1; break;
            // Both are accepted and have no effect.
            case 'o': case kOptSkipOptimize: break;
            case kOptSkipLock: skip_lock = 1; break;
            case kOptPrintSummary:
                print_summary_wanted = 1;
                break;
            case kOptErrorStatus:
                error_status = 1;
                break;
            case kOptProgress:
                show_progress = 1;
                break;
            case kOptVersion: fprintf(stderr, "kqcache2 6.0.0-2\n"); return kExitOk;
            case 's':
                // On a refused argument the run stops with kExitSizeLimit before any container
                // word is read.
                if (!parse_size_limit(optarg, &size_limit)) {
                    tool_message(0, "Size limit must be a number from 0 to 2147483647: %s", optarg);
                    return kExitSizeLimit;
                }
                break;
            // These notes are printed as each option is met, so a -q earlier on the line can
            // silence them while a later -q cannot. Parsing then continues.
            case 'f': tool_message(1, "Option --force|-f is not used anymore. Ignored.\n"); break;
            case 'c': tool_message(1, "Option --comm-index|-c is not used anymore. Ignored.\n"); break;
            case 'a':
                tool_message(1, "Option --append|-a is not used anymore.\nAll kqcache invocations append "
                                "Container to the global cache now.\nOption is ignored.\n");
                break;
            // -n and -t stop parsing with kExitObsolete. The -n message names the cache given as
            // its argument.
            case 'n':
                tool_message(0, "Option --cache-name|-n has not use anymore.\nVirtual Environments are cached "
                                "now using common global nameless cache.\nUnable to create cache %s! Stopped!\n",
                             optarg);
                return kExitObsolete;
            case 't': tool_message(0, "Option --test|-t is not supported anymore. Stopped!\n"); return kExitObsolete;
            // Unknown options, missing arguments and ambiguous abbreviations all arrive here as
            // '?'. getopt_long has already printed its own diagnostic, since opterr is left on.
            default: print_usage(argv[0]); return kExitUsage;
        }
        // A second action option is a usage error even when it repeats the first, as "-r -r" does.
        if (action != ACTION_NONE) {
            if (action_mode != ACTION_NONE) {
                print_usage(argv[0]);
                return kExitUsage;
            }
            action_mode = action;
        }
    }
    if (action_mode == ACTION_NONE) action_mode = ACTION_CACHE;
    // At least one container word is required, so "-q" alone ends with kExitNoContainer after the
    // usage text.
    if (optind >= argc) {
        print_usage(argv[0]);
        return kExitNoContainer;
    }
    for (int i = optind; i < argc; i++) {
        int ctid = 0;
        // The first bad word stops parsing, and words already converted stay in ctid_list.
        // Duplicates are kept, so "7 7" gives two entries.
        if (!container_of_word(argv[i], &ctid)) {
            tool_message(0, "Not a number or valid Container name is used while Virtual Environment ID or "
                            "valid name is expected: %s", argv[i]);
            return kExitNoContainer;
        }
        ctid_list.push_back(ctid);
    }
    // -q overrides every -v in any order, but only from here on. Notes printed during the loop
    // used the verbose level current at that moment.
    if (quiet) verbose = 0;
    // Duplicates count separately, so "-d 1 1" and "-C 1 1" also fail this check.
    if (action_mode == ACTION_DELETE && ctid_list.size() != 1) {
        tool_message(0, "One Container must be specified for delete");
        return kExitOneContainer;
    }
    if (action_mode == ACTION_CLEAN && ctid_list.size() != 1) {
        tool_message(0, "One Container must be specified for clean");
        return kExitOneContainer;
    }
    // -1 tells main to go on with the run. Any status of 0 or above is main's exit status.
    return -1;
}
