/*
 * Turns argv into the fields of a PkglinkRun and the global quiet and verbose flags. getopt_long
 * handles the options, and any option that ends the run (help, version, unknown option, bad
 * percentage) returns its exit status at once. The two remaining operands are then checked: the
 * container ID first, then either the package directory or the "pkgset/VERSION" pair split into
 * two fields. A return of -1 means the run continues with the filled-in PkglinkRun.
 */
#include "pkglink/options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/container_id.h"
#include "support/message.h"

namespace {

// Long-only options begin at 256, so their values never collide with a single-byte short option
// character.
enum LongOnly {
    kOptVersion = 256,
    kOptSkipOptimize,
    kOptSkipLock,
    kOptSinglePackage,
};

const struct option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"verbose", no_argument, nullptr, 'v'},
    {"quiet", no_argument, nullptr, 'q'},
    {"test", no_argument, nullptr, 't'},
    {"version", no_argument, nullptr, kOptVersion},
    {"skipoptimize", no_argument, nullptr, kOptSkipOptimize},
    {"skiplock", no_argument, nullptr, kOptSkipLock},
    {"singlepackage", no_argument, nullptr, kOptSinglePackage},
    {"sizelimit", required_argument, nullptr, 's'},
    {"countlimit", required_argument, nullptr, 'c'},
    {"force", no_argument, nullptr, 'f'},
    {"md5only", no_argument, nullptr, 'm'},
    {nullptr, 0, nullptr, 0},
};

// Strict base-10 conversion of the whole text into [low, high].
int parse_long_in(const char *text, long low, long high, long *value) {
    // A null or empty text is refused here, because strtol would return 0 for it without
    // complaint.
    if (text == nullptr || *text == '\0') return -1;
    // errno is cleared so that an out-of-range value (ERANGE) can be told apart from a valid
    // LONG_MAX or LONG_MIN.
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // Examples: "50" gives 50; "50%" leaves end at '%' and fails; "101" is above high; " 7"
    // passes, since strtol skips leading white space.
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return -1;
    *value = v;
    return 0;
}

}  // namespace

void print_usage(const char *progname) {
    fprintf(stderr,
            "\nUsage: %s [options] ctid pkgset/VERSION\n\n"
            "\t-h, --help\t\tprint this text\n"
            "\t-q, --quiet\t\tQuiet mode.\n"
            "\t\t\t\tPrint only error messages\n"
            "\t    --version\t\tPrint program version and exit.\n"
            "\t-v, --verbose\t\tVerbose mode.\n"
            "\t\t\t\tPrint additional debugging information.\n"
            "\t\t\t\tMultiple -v options increases verbosity.\n"
            "\t\t\t\tMaximum is 2.\n"
            "\t-t, --test\t\tDo not perform any modifications.\n"
            "\t\t\t\tJust collect and display statistics.\n"
            "\t-f, --force\t\tSkip package set compatibility checks.\n"
            "\t-c N, --countlimit N\tPercent limit of number of files to link to the\n"
            "\t\t\t\tnumber of files in package set.\n"
            "\t\t\t\tDefault is 50.\n"
            "\t-s N, --sizelimit N\tPercent limit of size of files to link to the\n"
            "\t\t\t\tsize of files in package set.\n"
            "\t\t\t\tDefault is 50.\n",
            progname);
}

int parse_percent(const char *text, int *value) {
    long v;
    if (parse_long_in(text, 0, 100, &v) != 0) return -1;
    *value = static_cast<int>(v);
    return 0;
}

int parse_command_line(int argc, char **argv, PkglinkRun *run) {
    const char *progname = argc > 0 ? argv[0] : "kqpkglink";
    optind = 0;  // full restart of getopt_long
    int c;
    while ((c = getopt_long(argc, argv, "hqvftms:c:", kLongOptions, nullptr)) != -1) {
        switch (c) {
            case 'h':
                print_usage(progname);
                return 0;
            case 'q':
                quiet = 1;
                verbose = 0;
                break;
            case 'v':
                if (!quiet) verbose++;
                break;
            case 't':
                run->test = 1;
                break;
            case 'f':
                run->force = 1;
                break;
            case 'm':
                // -m only clears compare_contents; no other field changes.
                run->compare_contents = 0;
                break;
            case kOptVersion:
                fputs(kPkglinkVersionText, stderr);
                return 0;
            case kOptSkipOptimize:
                // --skipoptimize is accepted and has no effect.
                break;
            case kOptSkipLock:
                run->skiplock = 1;
                break;
            case kOptSinglePackage:
                run->singlepackage = 1;
                // The limits are zeroed here, so "-s 30 --singlepackage" still ends with sizelimit
                // 0.
                run->sizelimit = 0;
                run->countlimit = 0;
                break;
            case 's':
            case 'c': {
                // After --singlepackage, -s and -c are skipped without parsing, so
                // "--singlepackage -c abc" is not an error.
                if (run->singlepackage) break;  // limits do not apply
                int value;
                if (parse_percent(optarg, &value) != 0) {
                    fprintf(stderr, "Not a percent value for -s option: %s\n", optarg);
                    return kExitBadPercent;
                }
                (c == 's' ? run->sizelimit : run->countlimit) = value;
                break;
            }
            // Also reached for '?', which getopt_long returns for an unknown option or a missing
            // argument after printing its own message.
            default:
                print_usage(progname);
                return 1;
        }
    }
    // getopt_long moves operands behind the options, so optind indexes the first operand even when
    // options came after it.
    if (argc - optind != 2) {
        print_usage(progname);
        return kExitBadOperands;
    }
    const char *id_text = argv[optind];
    const char *set_text = argv[optind + 1];
    if (parse_container_id(id_text, &run->ctid) != 0) {
        fprintf(stderr, "Not a number used while Container ID is expected: %s\n", id_text);
        return kExitBadCtid;
    }
    // In single-package mode the whole operand is the package directory, and no version is kept.
    if (run->singlepackage) {
        run->pkgset = set_text;
        run->version.clear();
        return -1;
    }
    // The split is at the first "/": "base/7.1/x" gives pkgset "base" and version "7.1/x", "/7"
    // gives an empty pkgset, and "base/" gives an empty version.
    const char *slash = strchr(set_text, '/');
    if (slash == nullptr) {
        fprintf(stderr, "Unable to find package set version in '%s'\n", set_text);
        return kExitNoVersion;
    }
    run->pkgset.assign(set_text, static_cast<size_t>(slash - set_text));
    run->version = slash + 1;
    return -1;
}
