/*
 * Keeps three process-wide stacks of owned text copies, all on one growable array type. Each push
 * duplicates its text, and each pop hands the copy to the caller.
 */
#include "support/stacks.h"

#include <cstddef>

#include "support/alloc.h"

StringStack dir_stack = {0, 0, nullptr};
StringStack name_stack = {0, 0, nullptr};
StringStack spare_stack = {0, 0, nullptr};

namespace {

constexpr int kStackGrowth = 100;

}  // namespace

char *stackPush(StringStack *stack, const char *text) {
    // The array grows only when full: capacity goes from 0 to 100 on the first push and to 200 on
    // the 101st.
    if (stack->count + 1 > stack->capacity) {
        int capacity = stack->capacity + kStackGrowth;
        stack->entries = static_cast<char **>(
            xrealloc(stack->entries, static_cast<size_t>(capacity) * sizeof(char *)));
        stack->capacity = capacity;
    }
    char *copy = xstrdup(text);
    stack->entries[stack->count++] = copy;
    return copy;
}

char *stackPop(StringStack *stack) {
    if (stack->count == 0) return nullptr;
    // The array is never shrunk; the popped slot is reused by the next push.
    return stack->entries[--stack->count];
}

char *pushDir(const char *text) { return stackPush(&dir_stack, text); }
char *popDir() { return stackPop(&dir_stack); }
char *pushName(const char *text) { return stackPush(&name_stack, text); }
char *popName() { return stackPop(&name_stack); }
char *pushSpare(const char *text) { return stackPush(&spare_stack, text); }
char *popSpare() { return stackPop(&spare_stack); }
