// A program that carries the library but uses only its diagnostics: the
// kqfs_exports test checks that it still exports every symbol the library
// exports by name.
#include "src/diag.h"

int main() {
    debug_init(0, nullptr, nullptr);
    return kqfsutil_debug_level;
}
