// Interactive prompts of the file-system library.  The answer is read one
// character at a time from the input; letters choose, a blank or a line feed
// ends the answer with the choice made so far (or with the default), unless
// nothing is chosen yet (-1), in which case reading goes on.  At end of input
// the current choice, possibly -1, is returned.  The output is flushed
// before each read.
#ifndef KQ_SRC_PROMPT_H_
#define KQ_SRC_PROMPT_H_

#include <cstdio>

constexpr int ANSWER_IGNORE = 1;
constexpr int ANSWER_MOVE = 2;
constexpr int ANSWER_REMOVE = 3;
constexpr int ANSWER_YES = 3;
constexpr int ANSWER_NO = 4;

// Prints "%s('I'gnore/'M'ove/'R'emove)%s? " with the question and the hint
// "<i>", "<m>", "<r>" (default 1, 2, 3) or "<i/m/r>"; i/I gives 1, m/M 2,
// r/R 3.  Reads standard input, prints on standard output.
int ask_ignore_move_remove(const char *question, int default_answer);

// Prints "%s('Y'/'N')%s? " with the hint "<y>" (default 3), "<n>" (4) or
// "<y/n>"; y/Y gives 3, n/N gives 4.
int ask_yes_no(const char *question, int default_answer);

// The same on the given streams.
int ask_ignore_move_remove_on(FILE *in, FILE *out, const char *question, int default_answer);
int ask_yes_no_on(FILE *in, FILE *out, const char *question, int default_answer);

#endif  // KQ_SRC_PROMPT_H_
