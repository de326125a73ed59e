// Moving cache references from one container to another: a reference
// "////vc/" + UUID + "/" + rest names the cache directory of the container
// with that UUID; a clone of the container names its own.
#ifndef KQ_SRC_RELINK_H_
#define KQ_SRC_RELINK_H_

#include <cstddef>
#include <string>

#include "support/host_paths.h"  // kCacheReferencePrefix

// When `text` is "////vc/" + from_uuid + "/" + rest, stores "////vc/" +
// to_uuid + "/" + rest in *out and returns 1; returns 0 for any other text
// (*out untouched), and -1 when the two UUIDs differ in length (a rewrite
// must keep every length).  REQUIRES: the three texts are not null.
int relink_cache_reference(const std::string &text, const char *from_uuid, const char *to_uuid,
                           std::string *out);

// True when `text` (`length` bytes) is a magic reference that stays below
// the area root it is joined to: "////" followed by a path without NUL
// bytes and without ".." components.
bool is_confined_reference(const char *text, size_t length);

#endif  // KQ_SRC_RELINK_H_
