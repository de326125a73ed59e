// Reading a container's files while it is not mounted, for --test.
//
// A test run mounts nothing, so the files of a stopped container cannot be
// opened through its root.  They are read where the private area keeps
// them instead, and nothing is marked or changed.  A file that the
// container shows as another file (a magic entry) is read where its
// reference points, below the template area.  Whatever cannot be read that
// way is skipped with a message, so that the statistics never promise more
// than the real run, which opens the same files through the mounted root.
#ifndef KQ_PKGLINK_UNMOUNTED_H_
#define KQ_PKGLINK_UNMOUNTED_H_

#include <sys/stat.h>

#include <string>

#include "pkglink/container_files.h"
#include "pkglink/run.h"
#include "support/fd.h"
#include "support/md5.h"

// Opens the container file at root-relative `path`, whose private-area
// entry had the status `entry` (a candidate, see is_candidate), as the
// container would show it:
//   - a regular file is read in the private area; it must still be the
//     regular file of `entry` (a swapped entry counts as changed);
//   - a symbolic link with the sticky bit, and a regular file with the
//     sticky bit whose content is a magic reference ("////..."), stand for
//     the file the reference names below template_dir, which is reached
//     without following any link or "..".
// Then takes the file's status into *st, refuses a file with several
// links, digests st->st_size bytes into `digest` and checks that the file
// did not change meanwhile.  The messages are those of open_marked, naming
// the private-area path.  Returns 0 with the descriptor in *fd, or -1 with
// nothing left open.
int open_unmounted(const PkglinkRun &run, const PrivateRoot &root, const std::string &path,
                   const struct stat &entry, UniqueFd *fd, struct stat *st,
                   char digest[kSizeMd5DigestSize]);

#endif  // KQ_PKGLINK_UNMOUNTED_H_
