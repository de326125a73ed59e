// The verbs of kqsim that build areas and set platform state: pkgset,
// cache, attach, quota, fail, fault.
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "sim/host/host.h"
#include "sim/host/kqsim_verbs.h"

namespace kqsim::tool {

using kqsim::Host;

// Parses "pkgset HOST PKGSET VERSION" plus options, checks the command line and leaves building
// the package set and checking its contents to build_package_set.
int verb_pkgset(int argc, char **argv) {
    static const struct option longs[] = {
        {"from", required_argument, nullptr, 'f'}, {"compatible", required_argument, nullptr, 'c'},
        {"package", required_argument, nullptr, 'p'}, {nullptr, 0, nullptr, 0},
    };
    kqsim::PackageSetSpec spec;
    std::vector<char *> pos;
    int s = parse(argc, argv, "", longs, &pos, [&](int c, const char *arg) {
        if (c == 'f' && !parse_id(arg, &spec.from)) return bad_id(arg);
        if (c == 'c') spec.compatible.push_back(arg);
        // A package argument is WORD[+X]=PATHS: for example "base+i386=/usr,/etc" gives word
        // "base", suffix "_i386" and prefixes {"/usr", "/etc"}.
        if (c == 'p') {
            std::string text = arg;
            size_t eq = text.find('=');
            // Refused when there is no '=' or nothing follows it.
            if (eq == std::string::npos || eq + 1 == text.size())
                return complain(kUsage, "bad package '%s' (WORD[+i386|+all]=PATH[,PATH...])", arg);
            kqsim::PackageSpec p;
            p.word = text.substr(0, eq);
            size_t plus = p.word.find('+');
            // The text after the first '+' becomes the suffix with '_' in front, and the word is
            // cut at the '+'.
            if (plus != std::string::npos) {
                p.suffix = '_' + p.word.substr(plus + 1);
                p.word.erase(plus);
            }
            std::string paths = text.substr(eq + 1);
            // Splits on commas and skips empty pieces: "a,,b," gives {"a", "b"}. The last piece
            // ends at paths.size(), after which start passes the end and the loop stops.
            for (size_t start = 0; start <= paths.size();) {
                size_t comma = paths.find(',', start);
                if (comma == std::string::npos) comma = paths.size();
                if (comma > start) p.prefixes.push_back(paths.substr(start, comma - start));
                start = comma + 1;
            }
            spec.packages.push_back(p);
        }
        return 0;
    });
    if (s) return s;
    if (pos.size() != 3) return complain(kUsage, "usage: kqsim pkgset HOST PKGSET VERSION --from ID --package ...");
    // from keeps its default 0 when --from is missing; a set with no packages copies no files and
    // so needs no source container.
    if (spec.from == 0 && !spec.packages.empty()) return complain(kUsage, "pkgset: packages need --from ID");
    spec.pkgset = pos[1];
    spec.version = pos[2];
    Host host;
    // The host is opened only after every argument has been checked, so a usage error never
    // touches the host.
    if (open_host(pos[0], &host)) return 1;
    return kqsim::build_package_set(host, spec) == 0 ? 0 : failed();
}

// Parses "cache HOST NAME --from ID [--prefix PATH]..."; with no --prefix the list stays empty and
// the library's default {"/"} applies.
int verb_cache(int argc, char **argv) {
    static const struct option longs[] = {
        {"from", required_argument, nullptr, 'f'}, {"prefix", required_argument, nullptr, 'p'}, {nullptr, 0, nullptr, 0},
    };
    kqsim::NamedCacheSpec spec;
    std::vector<char *> pos;
    int s = parse(argc, argv, "", longs, &pos, [&](int c, const char *arg) {
        if (c == 'f' && !parse_id(arg, &spec.from)) return bad_id(arg);
        if (c == 'p') spec.prefixes.push_back(arg);
        return 0;
    });
    if (s) return s;
    // --from is required here because a cache always copies files.
    if (pos.size() != 2 || spec.from == 0) return complain(kUsage, "usage: kqsim cache HOST NAME --from ID [--prefix PATH]...");
    spec.name = pos[1];
    Host host;
    if (open_host(pos[0], &host)) return 1;
    return kqsim::build_named_cache(host, spec) == 0 ? 0 : failed();
}

// Takes no options; prints how many files became links after a successful attach.
int verb_attach(int argc, char **argv) {
    std::vector<char *> pos;
    if (int s = parse(argc, argv, "", kNoOptions, &pos, no_option)) return s;
    if (pos.size() != 3) return complain(kUsage, "usage: kqsim attach HOST ID NAME");
    int id, linked = 0;
    if (!parse_id(pos[1], &id)) return bad_id(pos[1]);
    Host host;
    if (open_host(pos[0], &host)) return 1;
    if (kqsim::attach_named_cache(host, id, pos[2], &linked) != 0) return failed();
    printf("%d files of container %d linked to %s\n", linked, id, pos[2]);
    return 0;
}

int verb_quota(int argc, char **argv) {
    static const struct option longs[] = {{"text", required_argument, nullptr, 't'}, {nullptr, 0, nullptr, 0}};
    const char *text = nullptr;
    std::vector<char *> pos;
    // --text is the only option, so the option code is ignored.
    int s = parse(argc, argv, "", longs, &pos, [&](int, const char *arg) {
        text = arg;
        return 0;
    });
    if (s) return s;
    // With --text only HOST and ID are positional; otherwise the six figures follow them.
    if (pos.size() != (text ? 2u : 8u))
        return complain(kUsage, "usage: kqsim quota HOST ID B_USED B_SOFT B_HARD I_USED I_SOFT I_HARD | HOST ID --text TEXT");
    int id;
    if (!parse_id(pos[1], &id)) return bad_id(pos[1]);
    long long v[6];
    // The figures are parsed only without --text; each is bounded to 0..UINT32_MAX, so the casts
    // below lose nothing.
    for (int i = 0; !text && i < 6; ++i)
        if (!parse_long(pos[2 + i], 0, UINT32_MAX, &v[i])) return complain(kUsage, "bad quota figure '%s'", pos[2 + i]);
    Host host;
    if (open_host(pos[0], &host)) return 1;
    // In text mode v is never filled and never read.
    if (text) return kqsim::set_quota_text(host, id, text) == 0 ? 0 : failed();
    kqsim::QuotaFigures f;
    f.block_used = static_cast<uint32_t>(v[0]), f.block_soft = static_cast<uint32_t>(v[1]);
    f.block_hard = static_cast<uint32_t>(v[2]), f.inode_used = static_cast<uint32_t>(v[3]);
    f.inode_soft = static_cast<uint32_t>(v[4]), f.inode_hard = static_cast<uint32_t>(v[5]);
    return kqsim::set_quota(host, id, f) == 0 ? 0 : failed();
}

// Parses "fail HOST COMMAND[.VERB] STATUS"; which command names are accepted is left to
// set_command_failure.
int verb_fail(int argc, char **argv) {
    std::vector<char *> pos;
    if (int s = parse(argc, argv, "", kNoOptions, &pos, no_option)) return s;
    long long status;
    if (pos.size() != 3) return complain(kUsage, "usage: kqsim fail HOST COMMAND[.VERB] STATUS");
    // Status 0 is accepted here because it removes the failure.
    if (!parse_long(pos[2], 0, 255, &status)) return complain(kUsage, "bad exit status '%s' (0 to 255)", pos[2]);
    Host host;
    if (open_host(pos[0], &host)) return 1;
    return kqsim::set_command_failure(host, pos[1], static_cast<int>(status)) == 0 ? 0 : failed();
}

// PATH and the fault word go on as given; set_file_fault refuses paths without a leading "/",
// missing files and unknown faults.
int verb_fault(int argc, char **argv) {
    std::vector<char *> pos;
    if (int s = parse(argc, argv, "", kNoOptions, &pos, no_option)) return s;
    if (pos.size() != 4) return complain(kUsage, "usage: kqsim fault HOST ID PATH busy|change|cachefail|replacefail|none");
    int id;
    if (!parse_id(pos[1], &id)) return bad_id(pos[1]);
    Host host;
    if (open_host(pos[0], &host)) return 1;
    return kqsim::set_file_fault(host, id, pos[2], pos[3]) == 0 ? 0 : failed();
}

}  // namespace kqsim::tool
