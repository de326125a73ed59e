// Reading and amending container configuration files (internal).
//
// The files hold KEY="value" lines.  A value is the text after the first
// "=", with surrounding double quotes removed and the first "$VEID"
// replaced by the container ID; the last line of a key wins.
#ifndef KQ_SIM_HOST_CONF_H_
#define KQ_SIM_HOST_CONF_H_

#include <map>
#include <string>

namespace kqsim {

// Parses the configuration file `path` of container `id` into *values.
// 0, or -1 when the file cannot be read.
int conf_read(const std::string &path, int id, std::map<std::string, std::string> *values);

// Parses configuration text (as conf_read).
void conf_parse(const std::string &text, int id, std::map<std::string, std::string> *values);

// Adds `word` to the space-separated list of `key` in the file at `path`
// (a new KEY="word" line when the key is missing); a word already in the
// list leaves the file unchanged.  The file is replaced atomically.
int conf_add_word(const std::string &path, const std::string &key, const std::string &word);

// True when `word` stands in the space-separated `list` as a whole word.
bool word_in_list(const std::string &list, const std::string &word);

}  // namespace kqsim

#endif  // KQ_SIM_HOST_CONF_H_
