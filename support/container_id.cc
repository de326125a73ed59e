/*
 * Parses a container ID with strtol and accepts only whole base-10 text that fits in 1 to INT_MAX.
 */
#include "support/container_id.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

int parse_container_id(const char *text, int *ctid) {
    if (text == nullptr || *text == '\0') return -1;
    // errno is cleared first, so an ERANGE seen afterwards can only come from this strtol call.
    errno = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > INT_MAX) return -1;
    *ctid = static_cast<int>(value);
    return 0;
}
