// Temporary files and links made next to a container's file while it is
// restored, always inside an open directory and never through a link.
#ifndef KQ_UNCACHE_TEMP_FILE_H_
#define KQ_UNCACHE_TEMP_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// Length of the unique suffix added to a temporary name.
inline constexpr size_t kTempSuffixLength = 6;

// Creates a new empty file named `prefix` followed by six unique
// characters in the directory `dirfd` (O_CREAT | O_EXCL | O_NOFOLLOW, mode
// 0600) and opens it for reading and writing.  Returns the descriptor and
// sets *name, or -1 with errno set (EEXIST when no unique name was found).
int create_temp_in(int dirfd, const std::string &prefix, std::string *name);

// Makes a new hard link, named `prefix` followed by six unique characters
// in `to_dirfd`, to the entry `from_name` of `from_dirfd` (not following
// it).  Returns 0 and sets *name, or -1 with errno set.
int link_temp_in(int from_dirfd, const std::string &from_name, int to_dirfd,
                 const std::string &prefix, std::string *name);

// Copies the first `length` bytes of `source_fd` into the empty file
// `out_fd` through mapped windows.  The space is reserved before anything
// is written, so a full disk or quota gives ENOSPC / EDQUOT instead of a
// fault while writing the mapping.  Returns 0, or -1 with errno set
// (ENODATA when the source is shorter than `length`).
int copy_content(int source_fd, int out_fd, off_t length);

#endif  // KQ_UNCACHE_TEMP_FILE_H_
