#include "support/alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/message.h"

// The byte count in the messages is shown as an unsigned 32-bit number.
void *xmalloc(size_t size) {
    void *block = malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        tool_message(0, "Unable to allocate %ud bytes! Exiting", static_cast<uint32_t>(size));
        exit(kExitNoMemory);
    }
    return block;
}

char *xstrdup(const char *text) {
    char *copy = strdup(text);
    if (copy == nullptr) {
        tool_message(0, "Unable to duplicate string: %s", text);
        exit(kExitNoMemory);
    }
    return copy;
}

void *xrealloc(void *block, size_t size) {
    void *resized = realloc(block, size == 0 ? 1 : size);
    if (resized == nullptr) {
        tool_message(0, "Unable to re-allocate %ud bytes! Exiting", static_cast<uint32_t>(size));
        exit(kExitNoMemory);
    }
    return resized;
}
