#include "support/alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

// Under AddressSanitizer an impossible request must come back as nullptr,
// as from the system allocator, instead of stopping the process in the
// sanitizer.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Hidden from the compiler so that it cannot judge the size at build time.
volatile size_t impossible = SIZE_MAX - 4096;

// Keeps the block of the failing xrealloc reachable, so that a leak check
// at the child's exit does not change its status.
void *held_block = nullptr;

TEST(Alloc, BlocksAreUsable) {
    char *block = static_cast<char *>(xmalloc(0));
    block = static_cast<char *>(xrealloc(block, 100));
    memset(block, 'x', 100);
    block = static_cast<char *>(xrealloc(block, 0));
    free(block);

    char *grown = static_cast<char *>(xrealloc(nullptr, 3));
    memcpy(grown, "ab", 3);
    EXPECT_STREQ(grown, "ab");
    free(grown);

    char *copy = xstrdup("text");
    EXPECT_STREQ(copy, "text");
    free(copy);
}

TEST(AllocDeathTest, ExhaustedMemoryEndsWith65) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(xmalloc(impossible), ::testing::ExitedWithCode(65),
                "Unable to allocate 4294963199d bytes! Exiting\n$");
    EXPECT_EXIT(
        {
            held_block = xmalloc(16);
            xrealloc(held_block, impossible);
        },
        ::testing::ExitedWithCode(65), "Unable to re-allocate 4294963199d bytes! Exiting\n$");
}

// A failed C++ allocation and a library call that ran out of memory end the
// process as xmalloc does; other errors of library calls do not.
TEST(AllocDeathTest, FailedNewAndLibraryExhaustionEndWith65) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's operator new reports and stops by itself
    EXPECT_EXIT(
        {
            install_out_of_memory_handler();
            held_block = ::operator new(impossible);
        },
        ::testing::ExitedWithCode(65), "^Unable to allocate memory! Exiting\n$");
#endif
    EXPECT_EXIT(exit_if_out_of_memory(ENOMEM), ::testing::ExitedWithCode(65),
                "^Unable to allocate memory! Exiting\n$");
    EXPECT_EXIT(
        {
            exit_if_out_of_memory(ENOENT);
            exit_if_out_of_memory(0);
            exit(3);
        },
        ::testing::ExitedWithCode(3), "^$");
}

}  // namespace
