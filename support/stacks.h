// Last-in-first-out stacks of texts used by the tree walks.
//
// A walk that pushes the subdirectories of each directory it pops visits
// the tree depth first, last pushed subdirectory first.  The suite has three
// process-wide stacks: the directory stack, the name stack (names of the
// sources of a cache area) and a spare stack.
#ifndef KQ_SUPPORT_STACKS_H_
#define KQ_SUPPORT_STACKS_H_

// `count` texts in entries[0 .. count-1], the newest last.  The stack owns
// the texts until they are popped.  The array grows by 100 entries at a
// time.
struct StringStack {
    int count;
    int capacity;
    char **entries;
};

extern StringStack dir_stack;
extern StringStack name_stack;
extern StringStack spare_stack;

// Pushes a copy of `text` and returns the copy (still owned by the stack).
// Allocation failure ends the process.  REQUIRES: text != nullptr.
char *stackPush(StringStack *stack, const char *text);

// The most recently pushed text, now owned by the caller (release with
// free()); nullptr when the stack is empty.
char *stackPop(StringStack *stack);

// The same on the three process-wide stacks.
char *pushDir(const char *text);
char *popDir();
char *pushName(const char *text);
char *popName();
char *pushSpare(const char *text);
char *popSpare();

#endif  // KQ_SUPPORT_STACKS_H_
