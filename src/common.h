// The shared file-system library of the container file system's
// representations: diagnostics, kernel wrappers, magic references and the
// version link, directory indexes, the tree walk and clone, and the
// parameter and tool operations.  Programs include this header; each part
// has its own.
#ifndef KQ_SRC_COMMON_H_
#define KQ_SRC_COMMON_H_

#include "src/clone.h"
#include "src/diag.h"
#include "src/dirindex.h"
#include "src/hash.h"
#include "src/magic.h"
#include "src/params.h"
#include "src/path.h"
#include "src/prompt.h"
#include "src/relink.h"
#include "src/tools.h"
#include "src/tree_ops.h"
#include "src/walk.h"
#include "src/wrappers.h"

#endif  // KQ_SRC_COMMON_H_
