// Allocation that never returns failure, and the end of a process whose
// memory ran out.
//
// When an allocation fails, a level 0 message goes to standard error and
// the process ends with exit code 65.  The message is written from a fixed
// buffer with write(2): nothing on the way allocates, so a process whose
// memory is exhausted can still say so.  Blocks come from malloc and are
// released with free().
#ifndef KQ_SUPPORT_ALLOC_H_
#define KQ_SUPPORT_ALLOC_H_

#include <cstddef>

// Exit status of a process that ran out of memory.
constexpr int kExitNoMemory = 65;

// A new block of `size` bytes (at least one byte is allocated for 0).
// On failure: "Unable to allocate %ud bytes! Exiting", exit 65.
void *xmalloc(size_t size) __attribute__((returns_nonnull, malloc));

// A new copy of `text`, owned by the caller.
// On failure: "Unable to duplicate string: %s", exit 65.
// REQUIRES: text != nullptr.
char *xstrdup(const char *text) __attribute__((returns_nonnull, malloc));

// `block` (may be nullptr) resized to `size` bytes (at least one byte is
// kept for 0); the old pointer is invalid afterwards.
// On failure: "Unable to re-allocate %ud bytes! Exiting", exit 65.
void *xrealloc(void *block, size_t size) __attribute__((returns_nonnull));

// Ends the process after a failed allocation of `size` bytes: "Unable to
// allocate %ud bytes! Exiting" (the count as an unsigned 32-bit number),
// exit 65.
[[noreturn]] void out_of_memory(size_t size);

// Ends the process after a failed allocation of unknown size (a C++
// allocation, or one inside a library call): "Unable to allocate memory!
// Exiting", exit 65.
[[noreturn]] void out_of_memory();

// Ends the process as out_of_memory() does when `err` (an errno value of a
// library call that failed) is ENOMEM; returns otherwise.  For calls such as
// fopen or getline that allocate inside and report exhaustion only through
// errno.
void exit_if_out_of_memory(int err);

// Makes every failed C++ allocation (operator new in all its forms) end the
// process as out_of_memory() does, instead of throwing.  Each program calls
// it first in main.
void install_out_of_memory_handler();

#endif  // KQ_SUPPORT_ALLOC_H_
