/*
 * Prints a question with a hint showing the default, then reads one character at a time until a
 * blank or line feed ends the answer or input runs out. Both prompts share read_answer(), where
 * the last recognized letter wins and other characters are ignored.
 */
#include "src/prompt.h"

namespace {

struct Choice {
    char letter;  // lower case; the upper case letter chooses too
    int answer;
};

int read_answer(FILE *in, FILE *out, const Choice *choices, int count, int answer) {
    for (;;) {
        // Flushed before every read so the question is visible before input blocks.
        fflush(out);
        int c = getc(in);
        if (c == EOF) return answer;
        if (c == ' ' || c == '\n') {
            if (answer != -1) return answer;
            continue;
        }
        for (int i = 0; i < count; i++) {
            // The upper-case form comes from the lower-case letter: 'y' - 'a' + 'A' is 'Y'.
            if (c == choices[i].letter || c == choices[i].letter - 'a' + 'A') answer = choices[i].answer;
        }
    }
}

}  // namespace

int ask_ignore_move_remove_on(FILE *in, FILE *out, const char *question, int default_answer) {
    const char *hint = "<i/m/r>";
    if (default_answer == ANSWER_IGNORE) hint = "<i>";
    if (default_answer == ANSWER_MOVE) hint = "<m>";
    if (default_answer == ANSWER_REMOVE) hint = "<r>";
    fprintf(out, "%s('I'gnore/'M'ove/'R'emove)%s? ", question, hint);
    static const Choice kChoices[] = {{'i', ANSWER_IGNORE}, {'m', ANSWER_MOVE}, {'r', ANSWER_REMOVE}};
    return read_answer(in, out, kChoices, 3, default_answer);
}

int ask_yes_no_on(FILE *in, FILE *out, const char *question, int default_answer) {
    const char *hint = "<y/n>";
    // Default 3 is ANSWER_YES here and ANSWER_REMOVE in the other prompt; each prompt compares
    // only with its own constants.
    if (default_answer == ANSWER_YES) hint = "<y>";
    if (default_answer == ANSWER_NO) hint = "<n>";
    fprintf(out, "%s('Y'/'N')%s? ", question, hint);
    static const Choice kChoices[] = {{'y', ANSWER_YES}, {'n', ANSWER_NO}};
    return read_answer(in, out, kChoices, 2, default_answer);
}

int ask_ignore_move_remove(const char *question, int default_answer) {
    return ask_ignore_move_remove_on(stdin, stdout, question, default_answer);
}

int ask_yes_no(const char *question, int default_answer) {
    return ask_yes_no_on(stdin, stdout, question, default_answer);
}
