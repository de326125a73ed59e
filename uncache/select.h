// Choice of the caches to detach a container from, against its KQCACHE
// list, and the test that their directories exist in the template area.
#ifndef KQ_UNCACHE_SELECT_H_
#define KQ_UNCACHE_SELECT_H_

#include <string>
#include <vector>

#include "uncache/options.h"

inline constexpr int kExitNoKqcacheLine = 8;
inline constexpr int kExitCacheNotListed = 9;
inline constexpr int kExitNoCacheDir = 10;

// The words of a KQCACHE value, split at spaces (a run of spaces is one
// separator), in order.
std::vector<std::string> split_cache_list(const char *list);

// Chooses the caches of container `ctid` against `kqcache`, its KQCACHE
// value (nullptr when the configuration has no KQCACHE line), and sets
// options->names:
//   - a list and no --all: every given name must be a word of the list;
//     the missing ones are printed, and without --force the result is 9;
//   - a list and --all: the words of the list, or none under --force
//     (the caches are then taken from the links themselves);
//   - no list: 8 without --force, else the given names stay.
// Returns 0 to go on, or the exit status (messages printed).
int choose_caches(int ctid, const char *kqcache, UncacheOptions *options);

// Tests that every name has a directory template_dir/kqcaches/NAME.  The
// names that have none are printed together; returns 10 when any failed
// and `force` is 0, else 0.
int check_cache_dirs(const std::vector<std::string> &names, int force);

// "a, b, c": the texts joined with ", ".
std::string join_names(const std::vector<std::string> &names);

#endif  // KQ_UNCACHE_SELECT_H_
