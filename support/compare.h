// Comparison of file contents through memory-mapped windows.
#ifndef KQ_SUPPORT_COMPARE_H_
#define KQ_SUPPORT_COMPARE_H_

#include <sys/types.h>

#include "support/file_vector.h"

// Compares the first `length` bytes of the open files `fd1` and `fd2`.
// Returns 0 when equal (also for a length of 0 or less), -1 or 1 by the
// unsigned value of the first differing byte of fd1 against fd2, and
// kCompareUnmapped (-2) when a window cannot be mapped (the error text is printed on standard
// error after "f1: " or "f2: ").  A file that ends before `length` is
// compared up to its end; when the other one goes on and the common bytes
// are equal, the shorter file compares lower.
inline constexpr int kCompareUnmapped = -2;
int compareFds(int fd1, int fd2, off_t length);

// Compares the contents of the records of `vector` with its first record.
//  - A record without a descriptor gets its first name opened read-only; a
//    record that cannot be opened prints "Unable to open %s for comparing!\n
//    Skipping this file.\n" on standard error and leaves the vector.
//  - A record whose content (or size) differs from the first one's prints
//    "COMPARE FAILED! Files:\n%s\n%s\nare differ.\n" on standard error,
//    leaves `vector` and goes to the result vector.
//  - A record whose window cannot be mapped prints its error text with its
//    name, gets its descriptor closed (-1) and leaves the vector.
//  - When a window of the first record cannot be mapped, every descriptor
//    (of both vectors) is closed, `vector` is emptied and nullptr returned.
// Returns a new vector of the differing records (the caller frees it with
// vectorFree), or nullptr when none differed.  `vector` keeps the records
// equal to the first one.  The size of a record is its status.st_size.
// REQUIRES: vector != nullptr.
FileVector *compareFiles(FileVector *vector);

#endif  // KQ_SUPPORT_COMPARE_H_
