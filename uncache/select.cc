/*
 * Turns a container's KQCACHE value into cache names, checks the requested names against it, and
 * checks that each chosen cache has a directory in the template area. choose_caches rewrites
 * options->names and returns 0 or an exit status. check_cache_dirs takes a list of names like that
 * one. Both print their messages to stderr, and with --force every failure they detect still
 * returns 0 after its message.
 */
#include "uncache/select.h"

#include <sys/stat.h>

#include <cstdio>

#include "support/config.h"
#include "support/fileutil.h"

namespace {

constexpr char kForceHint[] = "To still process this Container use --force option!\n";

}  // namespace

std::vector<std::string> split_cache_list(const char *list) {
    std::vector<std::string> words;
    std::string word;
    // Only ' ' separates words, so tabs stay inside a word. A run of spaces never yields an empty
    // word, so "  a   bb c " gives a, bb, c.
    for (const char *p = list; *p != '\0'; p++) {
        if (*p == ' ') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += *p;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

std::string join_names(const std::vector<std::string> &names) {
    std::string joined;
    for (const std::string &name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

int choose_caches(int ctid, const char *kqcache, UncacheOptions *options) {
    if (kqcache == nullptr) {
        if (!options->force) {
            fprintf(stderr, "No caches listed in ve.conf for Container %d!\n", ctid);
            fputs(kForceHint, stderr);
            return kExitNoKqcacheLine;
        }
        return 0;
    }
    // Under --all the given names are dropped. With --force the list stays empty instead of taking
    // the KQCACHE words.
    if (options->all) {
        options->names.clear();
        if (!options->force) options->names = split_cache_list(kqcache);
        return 0;
    }
    std::vector<std::string> missing;
    for (const std::string &name : options->names) {
        // Matching is by whole word, as the tests expect: "centos-5" is missing from
        // "centos-5-x86_64". The missing names keep their given order for the message.
        if (!wordInList(kqcache, name.c_str())) missing.push_back(name);
    }
    if (missing.empty()) return 0;
    fprintf(stderr, "Next cache(s) was not found in ve.conf for Container %d:\n%s.\n", ctid,
            join_names(missing).c_str());
    if (!options->force) {
        fputs(kForceHint, stderr);
        return kExitCacheNotListed;
    }
    return 0;
}

int check_cache_dirs(const std::vector<std::string> &names, int force) {
    std::vector<std::string> failed;
    char path[kMaxPath];
    for (const std::string &name : names) {
        struct stat st;
        // A name fails when its path cannot be built (a path too long is refused this way, per the
        // tests), when stat fails, or when the entry is not a directory. All failures are gathered
        // into one message.
        if (getCachePath(path, sizeof path, name.c_str()) == nullptr || stat(path, &st) != 0 ||
            !S_ISDIR(st.st_mode)) {
            failed.push_back(name);
        }
    }
    if (failed.empty()) return 0;
    fprintf(stderr,
            "Unable to find directories in the template area for the following caches:\n%s.\n",
            join_names(failed).c_str());
    return force ? 0 : kExitNoCacheDir;
}
