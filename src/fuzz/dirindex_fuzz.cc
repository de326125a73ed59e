// libFuzzer target: the directory index check on arbitrary bytes.  Built
// with clang by the project in this directory (see CMakeLists.txt).
#include <cstdint>
#include <cstdlib>

#include "src/fuzz/dirindex_one_input.h"

// The check never needs the container control library; the version-link
// code linked with it does.
extern "C" int kqctl_env_layout_version(const char *) { return -1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!kqfs_fuzz::DirindexOneInput(data, size)) abort();
    return 0;
}
