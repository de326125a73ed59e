/*
 * Implements the diagnostics. vformat() turns each message into a std::string; report() or
 * print_debug() prints it, and log_message() copies it to the log by opening the file, writing one
 * line and closing it. error() always prints and may exit. error_report() and warn_report() print
 * only above level 1, and debug_at() prints at or above its level. debug_init() installs fresh
 * copies of the settings and frees only copies it made before.
 */
#include "src/diag.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

int kqfsutil_debug_level = 0;
char *kqfsutil_debug_logfile = nullptr;
char *kqfsutil_debug_progname = nullptr;

namespace {

// The copies made by debug_init(); the settings may point elsewhere when an
// embedding program set them itself, so only these are ever freed.
char *owned_logfile = nullptr;
char *owned_progname = nullptr;

std::string vformat(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

// A first pass into 512 stack bytes; vsnprintf returns the full length, so a 600-byte message
// returns 600, and a second pass formats into a string of exactly 600 bytes. A negative result
// gives an empty string. Each pass walks its own copy of args, since a va_list can be walked only
// once.
std::string vformat(const char *format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
    std::string out(static_cast<size_t>(n), '\0');
    va_copy(copy, args);
    vsnprintf(out.data(), out.size() + 1, format, copy);
    va_end(copy);
    return out;
}

// One log line holding `message`; results as debug_log().
int log_message(const std::string &message, bool add_newline) {
    const char *path = kqfsutil_debug_logfile;
    // No log file counts as success.
    if (path == nullptr) return 0;
    // "a" appends; "e" opens the file close-on-exec.
    FILE *file = fopen(path, "a+e");
    if (file == nullptr) return -1;

    char stamp[64];
    size_t stamp_len = 0;
    time_t now = time(nullptr);
    struct tm local;
    // If the local time can't be had, or strftime finds no room (it returns 0), the stamp is empty
    // and the line begins with the blank.
    if (localtime_r(&now, &local) != nullptr) {
        stamp_len = strftime(stamp, sizeof stamp, "%Y-%m-%dT%T%z", &local);
    }
    // The line goes out in one write so that lines of several processes
    // appending to the same file interleave only line by line.
    std::string line(stamp, stamp_len);
    line += ' ';
    if (kqfsutil_debug_progname != nullptr) {
        line += kqfsutil_debug_progname;
        line += ' ';
    }
    line += ": ";
    line += message;
    if (add_newline) line += '\n';

    // A failed write or flush still closes the file before returning -2.
    if (fwrite(line.data(), 1, line.size(), file) != line.size() || fflush(file) != 0) {
        fclose(file);
        return -2;
    }
    if (fclose(file) != 0) return -3;
    return 0;
}

// Prefix and message on `out`, the message logged, then the error text.
void report(FILE *out, const char *prefix, const std::string &message, int errnum) {
    // Pending standard output is flushed first, so earlier output shows before a message on
    // standard error.
    if (out != stdout) fflush(stdout);
    fputs(prefix, out);
    fwrite(message.data(), 1, message.size(), out);
    // Logged before the error text is printed, so the log line holds the message alone.
    log_message(message, true);
    if (errnum != 0) {
        fprintf(out, ": %s\n", strerror(errnum));
    } else {
        fputc('\n', out);
    }
    fflush(out);
}

void print_debug(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

// Neither the terminal copy nor the log copy gets a line feed added: callers supply their own.
void print_debug(const char *format, va_list args) {
    std::string message = vformat(format, args);
    fflush(stdout);
    fwrite(message.data(), 1, message.size(), stderr);
    fflush(stderr);
    log_message(message, false);
}

}  // namespace

void error(int status, int errnum, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string message = vformat(format, ap);
    va_end(ap);
    report(stderr, "Error: ", message, errnum);
    // With status 0, control returns to the caller.
    if (status != 0) exit(status);
}

void error_report(int errnum, const char *format, ...) {
    if (kqfsutil_debug_level <= 1) return;
    va_list ap;
    va_start(ap, format);
    std::string message = vformat(format, ap);
    va_end(ap);
    report(stderr, "Error: ", message, errnum);
}

void warn_report(int errnum, const char *format, ...) {
    if (kqfsutil_debug_level <= 1) return;
    va_list ap;
    va_start(ap, format);
    std::string message = vformat(format, ap);
    va_end(ap);
    report(stdout, "Warning: ", message, errnum);
}

void debug_print(int /*level*/, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    print_debug(format, ap);
    va_end(ap);
}

void debug_at(int level, const char *format, ...) {
    // Compared with >=, so debug_at(2, ...) prints at levels 2 and above.
    if (kqfsutil_debug_level < level) return;
    va_list ap;
    va_start(ap, format);
    print_debug(format, ap);
    va_end(ap);
}

int debug_log(const char *format, va_list args, int add_newline) {
    // Checked before formatting, so no message is built when nothing would be logged.
    if (kqfsutil_debug_logfile == nullptr) return 0;
    return log_message(vformat(format, args), add_newline != 0);
}

void debug_init(int level, const char *logfile, const char *progname) {
    // Copied before the old copies are freed, so passing the current setting back in, such as
    // kqfsutil_debug_logfile, still reads valid memory.
    char *new_logfile = strdup_or_die(logfile);
    char *new_progname = strdup_or_die(progname);
    kqfsutil_debug_level = level;
    kqfsutil_debug_logfile = new_logfile;
    kqfsutil_debug_progname = new_progname;
    free(owned_logfile);
    free(owned_progname);
    owned_logfile = new_logfile;
    owned_progname = new_progname;
}

void *zalloc_or_die(size_t size) {
    // A size of 0 asks for one byte, so success always returns a non-null pointer; calloc
    // zero-fills.
    void *p = calloc(1, size == 0 ? 1 : size);
    if (p == nullptr) {
        // The size is printed in full: "%d" would turn large sizes negative.
        error(1, errno, "not enough memory for %zu bytes", size);
    }
    return p;
}

char *strdup_or_die(const char *s) {
    if (s == nullptr) return nullptr;
    // The size includes the NUL, copied with the rest.
    size_t size = strlen(s) + 1;
    char *copy = static_cast<char *>(zalloc_or_die(size));
    memcpy(copy, s, size);
    return copy;
}

void kqfs_assert_fail(const char *file, int line, const char *function, const char *condition) {
    error(255, 0, "ASSERTION FAILED: %s(%d), function '%s()', condition: %s", file, line, function,
          condition);
    exit(255);  // error() has already ended the process
}
