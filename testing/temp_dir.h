// A temporary directory of a test, the one every test binary uses.
#ifndef KQ_TESTING_TEMP_DIR_H_
#define KQ_TESTING_TEMP_DIR_H_

#include <string>

namespace kqtest {

// A directory made with mkdtemp below `base` (its name begins with
// `prefix`), removed with all it holds, without crossing mount points or
// following links, when the owner goes.  When it cannot be made the test
// fails and path() is empty.
class TempDir {
  public:
    explicit TempDir(const std::string &base = "/tmp", const std::string &prefix = "kqtest");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace kqtest

#endif  // KQ_TESTING_TEMP_DIR_H_
