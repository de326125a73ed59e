// cachedbOpen: the database of the host's template directory.
#include "cachedb/cachedb.h"
#include "cachedb/internal.h"
#include "support/config.h"

int cachedbOpen(void) { return cachedbOpenIn(template_dir); }
