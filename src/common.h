// The shared file-system library of the container file system's
// representations: diagnostics, kernel wrappers, magic references and the
// version link.  Programs include this header; each part has its own.
#ifndef KQ_SRC_COMMON_H_
#define KQ_SRC_COMMON_H_

#include "src/diag.h"
#include "src/hash.h"
#include "src/magic.h"
#include "src/path.h"
#include "src/prompt.h"
#include "src/wrappers.h"

#endif  // KQ_SRC_COMMON_H_
