// Scanning a container for files identical to the package set's, and the
// re-link limits.
#ifndef KQ_PKGLINK_SCAN_H_
#define KQ_PKGLINK_SCAN_H_

#include <cstdint>

#include "pkglink/run.h"

// For every entry of the package file table, in table order, looks the
// root-relative path up in the container's private area and tests each
// candidate (is_candidate): a file with one link whose content, read
// through the mounted root while it is marked, has the entry's digest
// becomes a re-link item (run->relink).  A test run on a container that is
// not mounted reads the candidates from the private area instead
// (open_unmounted), so that it reports what the real run would find.
// Prints the scan progress and summary, then tests the limits.  Returns the
// number of files to re-link (empty files are listed but not counted), 0
// when none was found or a limit is not met.
int scan_container(PkglinkRun *run);

// The limits: `files` of `set_files` must make up at least `countlimit`
// percent, and `bytes` of `set_size` at least `sizelimit` percent.  Each
// limit not met prints its two lines (both are tested).  Returns 1 when
// both are met.
int limits_met(int64_t files, int64_t bytes, int64_t set_files, int64_t set_size, int countlimit,
               int sizelimit);

#endif  // KQ_PKGLINK_SCAN_H_
