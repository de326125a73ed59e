#include "support/alloc.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Set once the process is on its way out: an allocation that fails while
// exit() runs the process's exit handlers ends it at once.
bool leaving = false;

void write_all(const char *text, size_t size) {
    while (size > 0) {
        ssize_t n = write(STDERR_FILENO, text, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        size -= static_cast<size_t>(n);
    }
}

void write_text(const char *text) { write_all(text, strlen(text)); }

// `value` in decimal, without the formatting routines of the C library.
void write_number(uint32_t value) {
    char digits[16];
    char *end = digits + sizeof digits;
    char *p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    write_all(p, static_cast<size_t>(end - p));
}

[[noreturn]] void leave() {
    if (leaving) _exit(kExitNoMemory);
    leaving = true;
    exit(kExitNoMemory);
}

// The byte count in the messages is shown as an unsigned 32-bit number
// followed by the letter "d" ("%ud").
[[noreturn]] void report_size(const char *what, size_t size) {
    write_text(what);
    write_number(static_cast<uint32_t>(size));
    write_text("d bytes! Exiting\n");
    leave();
}

void new_handler() { out_of_memory(); }

}  // namespace

void out_of_memory(size_t size) { report_size("Unable to allocate ", size); }

void out_of_memory() {
    write_text("Unable to allocate memory! Exiting\n");
    leave();
}

void exit_if_out_of_memory(int err) {
    if (err == ENOMEM) out_of_memory();
}

void install_out_of_memory_handler() { std::set_new_handler(new_handler); }

void *xmalloc(size_t size) {
    void *block = malloc(size == 0 ? 1 : size);
    if (block == nullptr) out_of_memory(size);
    return block;
}

char *xstrdup(const char *text) {
    char *copy = strdup(text);
    if (copy == nullptr) {
        write_text("Unable to duplicate string: ");
        write_text(text);
        write_text("\n");
        leave();
    }
    return copy;
}

void *xrealloc(void *block, size_t size) {
    void *resized = realloc(block, size == 0 ? 1 : size);
    if (resized == nullptr) report_size("Unable to re-allocate ", size);
    return resized;
}
