// Path joining of the file-system library.
#ifndef KQ_SRC_PATH_H_
#define KQ_SRC_PATH_H_

#include <cstddef>

// Longest path the library forms, terminating NUL included.
constexpr size_t KQFS_PATH_MAX = 4096;

// A newly allocated "a" + separator + "b" (format "%s%c%s"), owned by the
// caller (free()).  A result that would not fit KQFS_PATH_MAX bytes is not
// made: null is returned with errno ENAMETOOLONG, and the caller reports and
// skips the entry.  Ends the process (status 1) when memory runs out.
// REQUIRES: a and b are not null.
char *join_path(char separator, const char *a, const char *b);

// The same with three parts ("%s%c%s%c%s").
char *join_path3(char separator, const char *a, const char *b, const char *c);

#endif  // KQ_SRC_PATH_H_
