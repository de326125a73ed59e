// Link texts in one spelling.
//
// A container names a cache file by a magic reference ("////" and a path
// below the template area) in a magic symlink, a shortcut or a directory
// index entry.  The file system resolves the reference as a path, so
// "////vc/U/___//etc/keep" and "////vc/U/___/etc/./keep" name the file of
// "////vc/U/___/etc/keep".  The clean action compares references in the
// canonical form given here, so that no spelling of a link hides it.
#ifndef KQ_CACHE_LINK_TEXT_H_
#define KQ_CACHE_LINK_TEXT_H_

#include <string>
#include <string_view>

// Stores in *out the canonical form of the magic reference `text`: "////"
// followed by the components of the rest of the text joined by single
// slashes, empty and "." components dropped (so further leading slashes
// and a trailing slash go too; a link that a trailing slash keeps from
// resolving to a file is thus taken as naming the file: it costs a file
// kept, never one lost).  False, with *out unspecified, for a text that
// does not begin with "////" or that holds a ".." component (the file
// system refuses to resolve such a reference).
bool canonical_link_text(std::string_view text, std::string *out);

#endif  // KQ_CACHE_LINK_TEXT_H_
