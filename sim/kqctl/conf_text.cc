/*
 * Parses shell-style KEY=value configuration text into ConfValues. parse_conf_text moves a
 * line-counting Scanner over the text, skipping blanks, empty lines and '#' comments. Each
 * remaining line goes to parse_assignment, which reads a name and '=', then parse_value, then
 * allows only blanks or a comment. Values follow a subset of shell quoting: double quotes with
 * escapes, literal single quotes, and backslash escapes outside quotes. $VEID or ${VEID} outside
 * single quotes becomes the given veid. A repeated key keeps its last value, and read_text_file
 * loads the text beforehand, accepting only regular files.
 */
#include "sim/kqctl/conf_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/fd.h"

namespace kqsim::state {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
// Characters that a backslash escapes inside double quotes.
bool is_quoted_escape(char c) { return c == '"' || c == '\\' || c == '$' || c == '`' || c == '\n'; }

class Scanner {
 public:
    explicit Scanner(const std::string &text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }
    // peek does no bounds check; callers test at_end first.
    char peek() const { return text_[pos_]; }
    bool next_is(const char *word) const { return text_.compare(pos_, strlen(word), word) == 0; }
    // Past the end it returns '\0', which fails every character test that uses the lookahead.
    char peek_after(size_t n) const { return pos_ + n < text_.size() ? text_[pos_ + n] : '\0'; }
    int line() const { return line_; }

    // Consumed newlines advance line_, so line() is the line of the next unread character.
    char get() {
        char c = text_[pos_++];
        if (c == '\n') line_++;
        return c;
    }
    void skip(size_t n) {
        while (n-- > 0 && !at_end()) get();
    }
    void skip_blanks() {
        while (!at_end() && is_blank(peek())) get();
    }
    void skip_line() {
        while (!at_end() && peek() != '\n') get();
    }

 private:
    const std::string &text_;
    size_t pos_ = 0;
    int line_ = 1;
};

// Replaces $VEID or ${VEID} at the scanner's position; false when the text
// there is neither.
bool take_veid(Scanner *sc, const std::string &veid, std::string *out) {
    // "${VEID}" is replaced whatever follows it, but "$VEID" only when no name character follows.
    // With veid "101", "${VEID}x" gives "101x", while "$VEIDx" stays "$VEIDx" because the '$' is
    // then taken literally.
    if (sc->next_is("${VEID}")) {
        sc->skip(7);
    } else if (sc->next_is("$VEID") && !is_name_char(sc->peek_after(5))) {
        sc->skip(5);
    } else {
        return false;
    }
    out->append(veid);
    return true;
}

bool parse_double_quoted(Scanner *sc, const std::string &veid, std::string *value,
                         std::string *error) {
    sc->get();  // opening quote
    for (;;) {
        if (sc->at_end()) {
            *error = "unterminated double quote";
            return false;
        }
        char c = sc->peek();
        if (c == '"') {
            sc->get();
            return true;
        }
        // Inside double quotes a backslash escapes only these five characters; before any other
        // character it stays literal. A backslash before a newline joins the lines and adds
        // nothing.
        if (c == '\\' && is_quoted_escape(sc->peek_after(1))) {
            sc->get();
            char escaped = sc->get();
            if (escaped != '\n') value->push_back(escaped);
            continue;
        }
        if (c == '$' && take_veid(sc, veid, value)) continue;
        value->push_back(sc->get());
    }
}

bool parse_value(Scanner *sc, const std::string &veid, std::string *value, std::string *error) {
    // The value ends at the first unquoted blank or newline. Quoted and unquoted parts join, so
    // a"b c"'d' gives "ab cd".
    while (!sc->at_end() && !is_blank(sc->peek()) && sc->peek() != '\n') {
        char c = sc->peek();
        if (c == '"') {
            if (!parse_double_quoted(sc, veid, value, error)) return false;
        } else if (c == '\'') {
            sc->get();
            while (!sc->at_end() && sc->peek() != '\'') value->push_back(sc->get());
            if (sc->at_end()) {
                *error = "unterminated single quote";
                return false;
            }
            sc->get();
        } else if (c == '\\') {
            sc->get();
            // A backslash at the very end of the text is dropped.
            if (sc->at_end()) break;
            char escaped = sc->get();
            if (escaped != '\n') value->push_back(escaped);
        } else if (c == '$' && take_veid(sc, veid, value)) {
            continue;
        } else {
            value->push_back(sc->get());
        }
    }
    return true;
}

// One assignment starting at the scanner's position (a name character).
bool parse_assignment(Scanner *sc, const std::string &veid, std::string *key, std::string *value,
                      std::string *error) {
    key->clear();
    value->clear();
    if (!is_name_start(sc->peek())) {
        *error = "expected KEY=value";
        return false;
    }
    while (!sc->at_end() && is_name_char(sc->peek())) key->push_back(sc->get());
    if (sc->at_end() || sc->peek() != '=') {
        *error = "expected '=' after " + *key;
        return false;
    }
    sc->get();
    if (!parse_value(sc, veid, value, error)) return false;
    sc->skip_blanks();
    // Only blanks and an optional comment may follow the value, so "A=1 B=2" fails with unexpected
    // text after A.
    if (sc->at_end() || sc->peek() == '\n') return true;
    if (sc->peek() == '#') {
        sc->skip_line();
        return true;
    }
    *error = "unexpected text after the value of " + *key;
    return false;
}

}  // namespace

int parse_conf_text(const std::string &text, const std::string &veid, bool lenient,
                    ConfValues *values, std::string *error) {
    values->clear();
    Scanner sc(text);
    std::string key, value, message;
    while (!sc.at_end()) {
        sc.skip_blanks();
        if (sc.at_end()) break;
        if (sc.peek() == '\n') {
            sc.get();
            continue;
        }
        if (sc.peek() == '#') {
            sc.skip_line();
            continue;
        }
        // The line is taken before parsing, so an error names the line where the assignment
        // starts, even when a quoted value runs over several lines.
        int line = sc.line();
        if (parse_assignment(&sc, veid, &key, &value, &message)) {
            (*values)[key] = value;
            continue;
        }
        // In strict mode the 1-based line number is returned with the message. In lenient mode the
        // rest of the line is dropped and parsing goes on.
        if (!lenient) {
            *error = message;
            return line;
        }
        sc.skip_line();
    }
    // 0 means success, which no line number can be, since lines count from 1.
    return 0;
}

int read_text_file(const std::string &path, std::string *text) {
    text->clear();
    // A FIFO or device where the file belongs must not hold the caller.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return -1;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -1;
    // A non-regular file is refused with EINVAL before any read.
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    char buffer[8192];
    for (;;) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) return 0;
        text->append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace kqsim::state
