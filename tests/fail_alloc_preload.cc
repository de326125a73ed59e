// A library to preload into one program run (LD_PRELOAD) that makes the
// allocator run dry: from the start of main, the first KQ_FAIL_ALLOC_AFTER
// calls of malloc, calloc, realloc and the aligned allocators succeed and
// every later one fails with ENOMEM.  The library takes its two variables
// out of the environment at load time, so that commands the program
// starts run with a working allocator.
#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>

#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

// Allocations left before the allocator fails; negative: never fails.
long remaining = -1;
// Set from the configuration when main starts.
long allowed = -1;

bool fails() {
    if (remaining < 0) return false;
    if (remaining == 0) {
        errno = ENOMEM;
        return true;
    }
    remaining--;
    return false;
}

__attribute__((constructor)) void read_settings() {
    const char *after = getenv("KQ_FAIL_ALLOC_AFTER");
    if (after != nullptr) allowed = strtol(after, nullptr, 10);
    unsetenv("KQ_FAIL_ALLOC_AFTER");
    unsetenv("LD_PRELOAD");
}

using MainFn = int (*)(int, char **, char **);
using StartMainFn = int (*)(MainFn, int, char **, void (*)(), void (*)(), void (*)(), void *);

MainFn program_main = nullptr;

int counted_main(int argc, char **argv, char **envp) {
    remaining = allowed;
    return program_main(argc, argv, envp);
}

}  // namespace

extern "C" {

void *malloc(size_t size) { return fails() ? nullptr : __libc_malloc(size); }

void *calloc(size_t count, size_t size) { return fails() ? nullptr : __libc_calloc(count, size); }

void *realloc(void *block, size_t size) { return fails() ? nullptr : __libc_realloc(block, size); }

void *memalign(size_t alignment, size_t size) {
    return fails() ? nullptr : __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void **out, size_t alignment, size_t size) {
    if (fails()) return ENOMEM;
    void *block = __libc_memalign(alignment, size);
    if (block == nullptr) return ENOMEM;
    *out = block;
    return 0;
}

// The counting starts with the program's main: the C library's start
// routine is entered with main, which is wrapped here.
int __libc_start_main(MainFn main, int argc, char **argv, void (*init)(), void (*fini)(),
                      void (*rtld_fini)(), void *stack_end) {
    auto real = reinterpret_cast<StartMainFn>(dlsym(RTLD_NEXT, "__libc_start_main"));
    program_main = main;
    return real(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

}  // extern "C"
