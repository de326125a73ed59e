// Leveled messages of every program of the suite.
//
// A message of level L is printed on standard error when L is not greater
// than the threshold: 0 under the quiet flag, otherwise the verbose counter
// plus one.  Levels: 0 errors, 1 warnings, 2 progress, 3 detail.  The format
// gets one newline appended unconditionally (a format that already ends in
// "\n" prints an empty line after the message), no prefix is added, and
// standard error is flushed after each message.
#ifndef KQ_SUPPORT_MESSAGE_H_
#define KQ_SUPPORT_MESSAGE_H_

// Process-wide settings owned by each program's option parser.
extern int quiet;    // 0 or 1; initially 0
extern int verbose;  // 0 and up; initially 1

void tool_message(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Called, when set, before a message that passes the filter is printed: a
// program that keeps a line of its own on a terminal (kqcache's progress
// line) clears it there.  Null unless a program sets it.
extern void (*tool_message_prelude)(void);

#endif  // KQ_SUPPORT_MESSAGE_H_
