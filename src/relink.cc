/*
 * Swaps one identifier for another in a text that starts with kCacheReferencePrefix, and checks
 * the shape of a reference text.
 */
#include "src/relink.h"

#include <cstring>

int relink_cache_reference(const std::string &text, const char *from_uuid, const char *to_uuid,
                           std::string *out) {
    size_t from_len = strlen(from_uuid);
    // Returns -1 when the identifiers differ in length and 0 when nothing changes. It returns 1
    // when *out holds the rewritten text, which needs the identifier to be followed by '/'.
    if (from_len != strlen(to_uuid)) return -1;
    if (from_len == 0) return 0;
    size_t prefix_len = strlen(kCacheReferencePrefix);
    if (text.compare(0, prefix_len, kCacheReferencePrefix) != 0) return 0;
    if (text.compare(prefix_len, from_len, from_uuid) != 0) return 0;
    if (text.size() <= prefix_len + from_len || text[prefix_len + from_len] != '/') return 0;
    std::string result = text;
    result.replace(prefix_len, from_len, to_uuid);
    *out = std::move(result);
    return 1;
}

bool is_confined_reference(const char *text, size_t length) {
    if (length < 4 || memcmp(text, "////", 4) != 0) return false;
    if (memchr(text, '\0', length) != nullptr) return false;
    // Splits at '/' and rejects any component that is exactly "..", so "////a/../b" fails while
    // "////a..b" passes.
    for (size_t i = 0; i < length;) {
        size_t end = i;
        while (end < length && text[end] != '/') end++;
        if (end - i == 2 && text[i] == '.' && text[i + 1] == '.') return false;
        i = end + 1;
    }
    return true;
}
