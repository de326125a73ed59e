// Re-linking container files to package files through the container file
// system: each file is marked, checked once more against the package file
// and replaced (VEFS_REPLACE_MARKED) by a temporary reference naming the
// package file, which is removed again right after.
#ifndef KQ_PKGLINK_PACKAGE_RELINK_H_
#define KQ_PKGLINK_PACKAGE_RELINK_H_

#include "pkglink/run.h"

// Re-links the items of run->relink in order.  A file is re-linked only
// when, marked through the mounted root, it still has one link, the
// package file's size and (compare_contents) its bytes or (--md5only) its
// digest.  Per-file failures are reported and skipped.  Prints the
// progress and "\rContainer %d: %d files linked to %s/%s.\n" unless quiet.
// Returns the number of files re-linked.
int relink_container(PkglinkRun *run);

// Single-package mode: for every package directory on the directory stack
// and below it, re-links each container file at the same root-relative
// path that is identical to the package file.  No limits, no summary.
// Under --test the files are checked and none is re-linked.
void relink_single_package(PkglinkRun *run);

#endif  // KQ_PKGLINK_PACKAGE_RELINK_H_
