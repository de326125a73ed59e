/*
 * Runs canonical_link_text over a table of texts: the returned flag must match whether a canonical
 * form is expected, and on success the output must equal it.
 */
#include "cache/link_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CanonicalLinkTextTest, SpellingsOfOneReference) {
    struct Case {
        const char *text;
        const char *canonical;  // nullptr: refused
    };
    const Case cases[] = {
        {"////vc/U/___/etc/keep", "////vc/U/___/etc/keep"},
        {"////vc/U/___//etc/keep", "////vc/U/___/etc/keep"},
        {"////vc/U/___/etc/./keep", "////vc/U/___/etc/keep"},
        {"/////vc/U/___/etc/keep", "////vc/U/___/etc/keep"},
        {"////vc//U///___/./etc//./keep", "////vc/U/___/etc/keep"},
        {"////./vc/U/___/etc/keep", "////vc/U/___/etc/keep"},
        {"////vc/U/___/etc/keep/", "////vc/U/___/etc/keep"},
        {"////vc/U/___/etc/keep/.", "////vc/U/___/etc/keep"},
        {"////centos/bash/bin/bash", "////centos/bash/bin/bash"},
        {"////", "////"},
        // Dots inside names are names.
        {"////vc/U/___/etc/.keep", "////vc/U/___/etc/.keep"},
        {"////vc/U/___/etc/...", "////vc/U/___/etc/..."},
        {"////vc/U/___/etc/keep..", "////vc/U/___/etc/keep.."},
        // A ".." component leaves the area: refused.
        {"////vc/U/___/etc/../keep", nullptr},
        {"////vc/U/___/..", nullptr},
        {"////../vc/U/___/keep", nullptr},
        // Not a magic reference.
        {"///vc/U/___/etc/keep", nullptr},
        {"/vc/U/___/etc/keep", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from "stale" shows that a success replaces *out instead of appending to it.
        std::string out = "stale";
        bool ok = canonical_link_text(c.text, &out);
        EXPECT_EQ(ok, c.canonical != nullptr);
        // The output is compared only on success, since after a refusal its content is
        // unspecified.
        if (ok && c.canonical != nullptr) {
            EXPECT_EQ(out, c.canonical);
        }
    }
}

}  // namespace
