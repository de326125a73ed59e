/*
 * Prints leveled printf-style messages to standard error, filtered by the process-wide quiet and
 * verbose settings, and calls the optional prelude hook first.
 */
#include "support/message.h"

#include <cstdarg>
#include <cstdio>
#include <string>

int quiet = 0;
int verbose = 1;
void (*tool_message_prelude)(void) = nullptr;

void tool_message(int level, const char *format, ...) {
    int threshold = quiet ? 0 : verbose + 1;
    if (level > threshold) return;
    if (tool_message_prelude != nullptr) tool_message_prelude();
    // The newline is appended to the format so that each message goes out in a single vfprintf
    // call.
    std::string working(format);
    working.push_back('\n');
    va_list ap;
    va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vfprintf(stderr, working.c_str(), ap);
#pragma GCC diagnostic pop
    va_end(ap);
    fflush(stderr);
}
