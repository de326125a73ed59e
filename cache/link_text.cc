/*
 * Rewrites a magic reference component by component into one spelling, refusing texts without the
 * "////" prefix and texts with a ".." component.
 */
#include "cache/link_text.h"

namespace {

constexpr std::string_view kMagicPrefix = "////";

}  // namespace

bool canonical_link_text(std::string_view text, std::string *out) {
    if (text.substr(0, kMagicPrefix.size()) != kMagicPrefix) return false;
    out->assign(kMagicPrefix);
    size_t start = kMagicPrefix.size();
    // The <= lets the loop run once more after a final slash; that empty last part is skipped, so
    // "////" alone stays "////".
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        // A slash goes only between components, never right after the prefix.
        if (out->size() > kMagicPrefix.size()) out->push_back('/');
        out->append(part);
    }
    return true;
}
