// Diagnostics of the file-system library: its own reporting channel,
// separate from tool_message().
//
// Every report is governed by kqfsutil_debug_level and is copied, when
// kqfsutil_debug_logfile is set, into that log file as one time-stamped line
// ("%Y-%m-%dT%T%z", a blank, the program name and a blank when set, ": ",
// the message).  The log file is opened in mode "a+" for each line and closed
// after it; a log that can't be written never stops the program.
//
// The settings and error() are exported under these names (C linkage,
// default visibility) so that a shared library loaded into a program binds to
// the program's definitions.  error() takes precedence over the C library's
// function of the same name: never include <error.h> next to this header.
#ifndef KQ_SRC_DIAG_H_
#define KQ_SRC_DIAG_H_

#include <cstdarg>
#include <cstddef>

#define KQFS_EXPORT __attribute__((visibility("default")))

extern "C" {

// Verbosity; warnings and non-fatal errors print only above 1.  Initially 0.
KQFS_EXPORT extern int kqfsutil_debug_level;
// Path of the log file, or null (no log).  Initially null.
KQFS_EXPORT extern char *kqfsutil_debug_logfile;
// Program name written into each log line, or null.  Initially null.
KQFS_EXPORT extern char *kqfsutil_debug_progname;

// Prints "Error: " + message on standard error, logs the message, then
// prints ": " + strerror(errnum) + "\n" when errnum is not 0, else "\n".
// When status is not 0 the process then exits with that status.
KQFS_EXPORT void error(int status, int errnum, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

}  // extern "C"

// As error() with status 0, but only when kqfsutil_debug_level > 1.
void error_report(int errnum, const char *format, ...) __attribute__((format(printf, 2, 3)));

// "Warning: " + message (+ ": " + error text) + "\n" on standard output when
// kqfsutil_debug_level > 1; the message is logged.
void warn_report(int errnum, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Prints the message alone (no prefix, no line feed added) on standard error
// and logs it without a line feed.  `level` is not looked at: the caller
// tests kqfsutil_debug_level first (or uses debug_at()).
void debug_print(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// debug_print() when kqfsutil_debug_level >= level: the library's "debug
// line at level N".
void debug_at(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Appends one log line with the formatted message (and "\n" when add_newline
// is not 0) to kqfsutil_debug_logfile.  Returns 0 when no log file is set or
// the line was written, -1 when the file can't be opened, -2 when writing
// fails, -3 when closing fails.
int debug_log(const char *format, va_list args, int add_newline) __attribute__((format(printf, 1, 0)));

// Sets the three settings; the strings are copied (either may be null).
// Copies made by an earlier call are freed.
void debug_init(int level, const char *logfile, const char *progname);

// Zero-filled memory of `size` bytes (at least one byte is allocated), owned
// by the caller (free()).  On exhaustion the process ends through error()
// with status 1: "not enough memory for %d bytes".
void *zalloc_or_die(size_t size);

// A copy of `s` owned by the caller, or null when `s` is null.  Ends the
// process like zalloc_or_die() on exhaustion.
char *strdup_or_die(const char *s);

// Ends the process through error() with status 255:
// "ASSERTION FAILED: %s(%d), function '%s()', condition: %s".
[[noreturn]] void kqfs_assert_fail(const char *file, int line, const char *function,
                                   const char *condition);

#define KQFS_ASSERT(cond) \
    ((cond) ? (void)0 : kqfs_assert_fail(__FILE__, __LINE__, __func__, #cond))

#endif  // KQ_SRC_DIAG_H_
