// Allocation that never returns failure.
//
// When the system allocator fails, a level 0 message is printed through
// tool_message and the process ends with exit code 65.  Blocks come from
// malloc and are released with free().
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

#endif  // KQ_SUPPORT_ALLOC_H_
