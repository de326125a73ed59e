/*
 * Joins two or three strings with a separator into one newly allocated string, and refuses results
 * longer than KQFS_PATH_MAX bytes with errno ENAMETOOLONG instead of making them.
 */
#include "src/path.h"

#include <cerrno>
#include <cstring>

#include "src/diag.h"

namespace {

char *join_parts(char separator, const char *const *parts, int count) {
    size_t total = 0;
    // Each part adds one byte, a separator or the final NUL: "a" and "bc" need 2 + 3 = 5 bytes.
    for (int i = 0; i < count; i++) total += strlen(parts[i]) + 1;  // separator or NUL
    if (total > KQFS_PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    char *out = static_cast<char *>(zalloc_or_die(total));
    char *p = out;
    for (int i = 0; i < count; i++) {
        if (i > 0) *p++ = separator;
        size_t len = strlen(parts[i]);
        memcpy(p, parts[i], len);
        p += len;
    }
    *p = '\0';
    return out;
}

}  // namespace

char *join_path(char separator, const char *a, const char *b) {
    const char *parts[] = {a, b};
    return join_parts(separator, parts, 2);
}

char *join_path3(char separator, const char *a, const char *b, const char *c) {
    const char *parts[] = {a, b, c};
    return join_parts(separator, parts, 3);
}
