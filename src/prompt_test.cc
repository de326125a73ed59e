/*
 * Feeds each prompt a fixed input from memory and records what it prints. Each case in a table of
 * inputs and defaults checks both the answer and the exact prompt text.
 */
#include "src/prompt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Runs one prompt on `input`; returns the answer and stores what it printed.
int Ask(bool yes_no, const std::string &input, int default_answer, std::string *printed) {
    FILE *in = fmemopen(const_cast<char *>(input.data()), input.size(), "r");
    // An empty input is read from /dev/null, which is at end of input from the start.
    if (input.empty()) in = fopen("/dev/null", "r");
    char *buf = nullptr;
    size_t len = 0;
    // open_memstream collects the output; buf and len are valid once out is closed.
    FILE *out = open_memstream(&buf, &len);
    int answer = yes_no ? ask_yes_no_on(in, out, "Q", default_answer)
                        : ask_ignore_move_remove_on(in, out, "Q", default_answer);
    fclose(out);
    fclose(in);
    printed->assign(buf, len);
    free(buf);
    return answer;
}

TEST(PromptTest, Answers) {
    struct Case {
        bool yes_no;
        const char *input;
        int default_answer;
        int expected;
        const char *prompt;
    };
    // Each row gives the prompt kind, input, default, expected answer and exact printed prompt.
    // "N" with default -1 returns 4 at end of input, and 'y' in the i/m/r prompt is ignored,
    // keeping default 3.
    const Case cases[] = {
        {true, "\n", 4, 4, "Q('Y'/'N')<n>? "},
        {true, "\n", 3, 3, "Q('Y'/'N')<y>? "},
        {true, "\n\n y\n", -1, 3, "Q('Y'/'N')<y/n>? "},  // nothing chosen: reading goes on
        {true, "yn\n", 3, 4, "Q('Y'/'N')<y>? "},         // the last letter wins
        {true, "Y n\n", 4, 3, "Q('Y'/'N')<n>? "},        // a blank ends the answer
        {true, "xz\n", 7, 7, "Q('Y'/'N')<y/n>? "},       // other characters change nothing
        {true, "", -1, -1, "Q('Y'/'N')<y/n>? "},         // end of input
        {true, "N", -1, 4, "Q('Y'/'N')<y/n>? "},
        {false, "\n", 1, 1, "Q('I'gnore/'M'ove/'R'emove)<i>? "},
        {false, "m\n", 1, 2, "Q('I'gnore/'M'ove/'R'emove)<i>? "},
        {false, "R\n", 2, 3, "Q('I'gnore/'M'ove/'R'emove)<m>? "},
        {false, "\nI\n", -1, 1, "Q('I'gnore/'M'ove/'R'emove)<i/m/r>? "},
        {false, "y\n", 3, 3, "Q('I'gnore/'M'ove/'R'emove)<r>? "},
        {false, "", -1, -1, "Q('I'gnore/'M'ove/'R'emove)<i/m/r>? "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.yes_no ? "yes/no " : "i/m/r ") + "input '" + c.input + "' default " +
                     std::to_string(c.default_answer));
        std::string printed;
        // When no letter is read the default comes back as the answer, as the 7 and -1 rows show.
        EXPECT_EQ(Ask(c.yes_no, c.input, c.default_answer, &printed), c.expected);
        EXPECT_EQ(printed, c.prompt);
    }
}

}  // namespace
