// What a kquncache run did: the figures of its end-of-run summary (printed
// on standard output under --print-summary) and of its error status
// (--error-status), taken from the cache table after the walk and the
// restore.
#ifndef KQ_UNCACHE_SUMMARY_H_
#define KQ_UNCACHE_SUMMARY_H_

#include <cstdint>
#include <cstdio>

#include "uncache/cache_table.h"

struct UncacheFigures {
    int64_t unreadable = 0;      // directories and entries the walk could not read
    int64_t links_found = 0;     // links into the chosen caches, every name
    int64_t links_missing = 0;   // of them: their cache copy was not found
    int64_t files_found = 0;     // cached files whose copy was found
    int64_t files_restored = 0;  // every name turned into a regular file
    int64_t files_own_copy = 0;  // opened for writing (mounted container),
                                 // which gives the name opened its own copy
    int64_t links_restored = 0;  // names turned into regular files
    int64_t bytes_restored = 0;  // sizes of the files with a name restored
    int64_t files_failed = 0;    // a restore ran and left a name of them a link
    int64_t links_failed = 0;    // those names, and the links_missing

    // Whether links failed or the walk could not read everything.
    bool failed() const { return links_failed > 0 || unreadable > 0; }
};

// The figures of `table` after a walk that could not read `unreadable`
// entries; `restore_ran` tells whether the files were to be restored (not
// under --test, a failed quota test or an incomplete walk).
UncacheFigures count_figures(const CacheTable &table, int64_t unreadable, bool restore_ran);

// Prints the figures on `out`, one "label: value" line each.
void print_figures(FILE *out, const UncacheFigures &figures);

#endif  // KQ_UNCACHE_SUMMARY_H_
