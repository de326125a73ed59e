/*
 * Tests for the configuration readers and the strip, append and install sequence, each run in a
 * fresh temporary directory with 101.conf as the container file. The fixture saves template_dir
 * before each test and restores it after, discards any temporary file a failed test left recorded,
 * and releases container locks. Helpers capture standard error, check UUID text, build a line
 * longer than a fixed 4096-byte buffer, and run code in a child process with a file-size limit to
 * force write failures. Most tests are tables of cases run under SCOPED_TRACE, so a failure names
 * its case.
 */
#include "support/config.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/lock.h"
#include "testing/test_util.h"

namespace {

using kqtest::Entries;
using kqtest::Exists;
using kqtest::ReadFile;
using kqtest::WriteFile;

// Runs `fn` and returns what it wrote on standard error.
std::string Stderr(const std::function<void()> &fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

bool IsUuidText(const std::string &text) {
    // Accepts only the 36-character lowercase form that uuid_unparse_lower writes: dashes at 8,
    // 13, 18 and 23, and hex digits everywhere else.
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); i++) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (text[i] == '-')) return false;
        if (!dash && !isxdigit(static_cast<unsigned char>(text[i]))) return false;
        if (isupper(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// A line of `size` characters that a reader with a 4096-byte line buffer
// would split right before `tail`.
std::string LineSplitBefore(const std::string &tail) {
    // One '#' plus 4094 'x' make 4095 characters, exactly what a 4096-byte buffer holds with its
    // terminator. Such a reader would hand tail out as a line of its own, while the real readers
    // must keep it inside the comment.
    return "#" + std::string(4094, 'x') + tail;
}

// Runs `fn` in a child process whose files may not grow beyond `limit`
// bytes; returns the child's exit status, which is fn's result, and what
// it wrote on standard error in *err.
int WithFileSizeLimit(rlim_t limit, std::string *err, const std::function<int()> &fn) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return -1;
    pid_t pid = fork();
    // In the child, standard error goes into the pipe, and SIGXFSZ is ignored so writing past the
    // limit fails with an error instead of killing the process. fn's result becomes the exit
    // status, of which only the low 8 bits survive.
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], 2);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        _exit(fn());
    }
    // The parent closes its write end so that read sees end of file once the child exits. Reading
    // before waitpid keeps a full pipe from blocking the child.
    close(pipe_fds[1]);
    err->clear();
    char buf[512];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof(buf))) > 0) err->append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 stands for a child that did not exit normally, such as one killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ConfigTest : public testing::Test {
 protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
        strcpy(saved_template_dir_, template_dir);
    }
    void TearDown() override {
        // A test that stopped between strip and install leaves a recorded descriptor. Removing it
        // here keeps later tests from seeing it.
        if (conf_temp_fd >= 0) removeTempFile(101, conf_temp_fd);
        unlock_all_containers();
        strcpy(template_dir, saved_template_dir_);
    }

    kqtest::TempDir tmp_;
    // Members are built in declaration order, so tmp_ exists before dir_ and conf_ read its path.
    const std::string dir_ = tmp_.path();
    const std::string conf_ = dir_ + "/101.conf";
    char saved_template_dir_[kMaxPath];
};

TEST_F(ConfigTest, GlobalConfigTemplate) {
    // The fallback message names kGlobalConfigPath rather than the file actually read, so this
    // text does not depend on path.
    const std::string kDefaultMessage =
        "Unable to read TEMPLATE= from /etc/sysconfig/kquse default: /kq/template\n";
    struct Case {
        const char *name;
        std::string content;
        std::string expected;
        std::string message;
    };
    // Every case returns 0, and only the chosen directory and the message vary. In "long comment
    // line", TEMPLATE=/evil follows 4095 characters on the same comment line, so it must not be
    // taken as a key.
    const Case cases[] = {
        {"plain", "TEMPLATE=/srv/tmpl\n", "/srv/tmpl", ""},
        {"quoted", "A=1\nTEMPLATE=\"/srv/tpl\"\nB=2\n", "/srv/tpl", ""},
        {"last wins", "TEMPLATE=/one\nTEMPLATE=/two\n", "/two", ""},
        {"no key", "FOO=/x\n", "/kq/template", kDefaultMessage},
        {"empty value", "TEMPLATE=\"\"\n", "/kq/template", kDefaultMessage},
        {"empty file", "", "/kq/template", kDefaultMessage},
        {"longer key is another key", "TEMPLATE=/t\nTEMPLATES=\"a b\"\n", "/t", ""},
        {"no final newline", "TEMPLATE=/t", "/t", ""},
        {"long comment line", LineSplitBefore("TEMPLATE=/evil\n") + "TEMPLATE=/good\n", "/good", ""},
        {"long value", "TEMPLATE=/" + std::string(4000, 'v') + "\n", "/" + std::string(4000, 'v'), ""},
    };
    std::string path = dir_ + "/kq";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path, c.content);
        // The stale value shows whether each case really sets template_dir.
        strcpy(template_dir, "/stale");
        int result = 1;
        EXPECT_EQ(Stderr([&] { result = readGlobalConfigFile(path.c_str()); }), c.message);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(std::string(template_dir), c.expected);
    }
}

TEST_F(ConfigTest, GlobalConfigUnreadableReleasesContainerLocks) {
    // Holding container 5's lock lets the test see the failure path release it, with no locks held
    // and no 5.lck left.
    ASSERT_EQ(lock_container_in(dir_.c_str(), 5), 0);
    std::string missing = dir_ + "/missing";
    int result = 0;
    EXPECT_EQ(Stderr([&] { result = readGlobalConfigFile(missing.c_str()); }),
              "Unable to read Tessary configuration from " + missing + ".\n");
    EXPECT_EQ(result, kExitNoGlobalConfig);
    EXPECT_EQ(held_container_locks(), 0);
    EXPECT_FALSE(Exists(dir_ + "/5.lck"));

    // A value that does not fit is not cut into another directory.
    std::string path = dir_ + "/kq";
    // kMaxPath characters after the slash cannot fit template_dir with its terminator, so the read
    // fails and /before stays.
    WriteFile(path, "TEMPLATE=/" + std::string(kMaxPath, 'v') + "\n");
    strcpy(template_dir, "/before");
    std::string err = Stderr([&] { result = readGlobalConfigFile(path.c_str()); });
    EXPECT_EQ(result, kExitNoGlobalConfig);
    EXPECT_NE(err.find("too long"), std::string::npos) << err;
    EXPECT_STREQ(template_dir, "/before");
}

TEST_F(ConfigTest, CachePathsAndWordInList) {
    strcpy(template_dir, "/t");
    char buf[kMaxPath];
    EXPECT_STREQ(getCachesDir(buf, sizeof(buf)), "/t/kqcaches");
    EXPECT_STREQ(getCachePath(buf, sizeof(buf), "web"), "/t/kqcaches/web");
    // /t/kqcaches/web has 15 characters and 12 bytes hold only 11, so the call returns null and
    // empties the buffer.
    char small[12];
    EXPECT_EQ(Stderr([&] { EXPECT_EQ(getCachePath(small, sizeof(small), "web"), nullptr); }),
              "Path too long: /t/kqcaches/web\n");
    EXPECT_STREQ(small, "");

    struct Case {
        const char *list, *word;
        int expected;
    };
    // A tab or comma joins centos-5 to its neighbour, and a longer word starting with centos-5
    // does not match. An empty word never matches.
    const Case cases[] = {
        {"centos-5-x86_64 centos-5", "centos-5", 1},
        {"centos-5-x86_64", "centos-5", 0},
        {"centos-5 extra", "centos-5", 1},
        {"a centos-5 b", "centos-5", 1},
        {"xcentos-5", "centos-5", 0},
        {"centos-5\tb", "centos-5", 0},
        {"a,centos-5", "centos-5", 0},
        {"", "centos-5", 0},
        {"a b", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("list '") + c.list + "' word '" + c.word + "'");
        EXPECT_EQ(wordInList(c.list, c.word), c.expected);
    }
}

TEST_F(ConfigTest, ReadUuidAndOsTemplate) {
    const std::string id = "0f2c4b1e-9a7d-4c3b-8e21-5d6f7a8b9c0d";
    struct Case {
        const char *name;
        std::string content;
        int result;
        std::string uuid;
    };
    // "cut at slash" keeps only the text before '/'. The 60-character UUID cannot fit the 40-byte
    // buffer, which gives 3 and leaves the buffer empty.
    const Case cases[] = {
        {"quoted", "NAME=a\nUUID=\"" + id + "\"\n", 0, id},
        {"cut at slash", "UUID=abc/def\n", 0, "abc"},
        {"last wins", "UUID=first\nUUID=" + id + "\n", 0, id},
        {"key inside line or longer key", "XUUID=x\nUUIDS=y\n", 0, ""},
        {"long comment line", LineSplitBefore("UUID=evil\n"), 0, ""},
        {"too long for the buffer", "UUID=" + std::string(60, 'a') + "\n", 3, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(conf_, c.content);
        // "junk" shows that every case clears the buffer before reading.
        char uuid[40] = "junk";
        int result = -1;
        std::string err = Stderr([&] { result = readUUID(conf_.c_str(), uuid, sizeof(uuid), 1); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(std::string(uuid), c.uuid);
        // Only failures print. A missing key in read-only mode is a silent success.
        EXPECT_EQ(err.empty(), c.result == 0) << err;
        EXPECT_EQ(ReadFile(conf_), c.content);  // read-only: never changed
    }

    char uuid[40];
    std::string missing = dir_ + "/missing.conf";
    // With read_only off, a missing file is reported and not created.
    EXPECT_EQ(Stderr([&] { EXPECT_EQ(readUUID(missing.c_str(), uuid, sizeof(uuid), 0), 1); }),
              "Unable to open " + missing + ".\n");
    EXPECT_FALSE(Exists(missing));

    struct OsCase {
        const char *name;
        std::string content;
        const char *initial;
        int result;
        std::string value;
    };
    // In "missing, buffer kept" there is no OSTEMPLATE line, so the buffer keeps "keep", and that
    // counts as a value with result 0.
    const OsCase os_cases[] = {
        {"quoted, cut at slash", "OSTEMPLATE=\"centos-5/x86_64\"\n", "", 0, "centos-5"},
        {"last wins", "OSTEMPLATE=a\nOSTEMPLATE=b\n", "", 0, "b"},
        {"missing", "TEMPLATES=x\n", "", 2, ""},
        {"missing, buffer kept", "A=1\n", "keep", 0, "keep"},
        {"too long", "OSTEMPLATE=" + std::string(80, 'o') + "\n", "", 3, ""},
    };
    for (const OsCase &c : os_cases) {
        SCOPED_TRACE(c.name);
        WriteFile(conf_, c.content);
        char name[64];
        strcpy(name, c.initial);
        int result = -1;
        std::string err = Stderr([&] { result = readOsTemplate(conf_.c_str(), name, sizeof(name)); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(std::string(name), c.value);
        if (c.result == 2) {
            EXPECT_EQ(err, "Unable to read OSTEMPLATE from " + conf_ + ".\n");
        }
    }
}

TEST_F(ConfigTest, MissingUuidIsGeneratedAndAppended) {
    // The appended text always starts with a newline. A file without a final newline gets its UUID
    // on a line of its own, and a file with one gets a blank line before it.
    for (std::string content : {"NAME=a\n", "NAME=a"}) {
        SCOPED_TRACE(content);
        WriteFile(conf_, content);
        char uuid[40];
        ASSERT_EQ(readUUID(conf_.c_str(), uuid, sizeof(uuid), 0), 0);
        EXPECT_TRUE(IsUuidText(uuid)) << uuid;
        EXPECT_EQ(ReadFile(conf_), content + "\nUUID=" + uuid + "\n");
        // The second call finds the appended UUID and leaves the file unchanged.
        char again[40];
        ASSERT_EQ(readUUID(conf_.c_str(), again, sizeof(again), 0), 0);
        EXPECT_STREQ(again, uuid);
        EXPECT_EQ(ReadFile(conf_), content + "\nUUID=" + uuid + "\n");
    }

    // The append cannot be written: reported, not taken for success.
    WriteFile(conf_, "NAME=a\n");
    std::string err;
    // The limit equals the current file size, so any appended byte exceeds it and the flush at
    // fclose fails. The exit status carries readUUID's 2.
    int result = WithFileSizeLimit(ReadFile(conf_).size(), &err, [&] {
        char uuid[40];
        return readUUID(conf_.c_str(), uuid, sizeof(uuid), 0);
    });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(err, "Unable to append UUID to " + conf_ + ".\n");
    EXPECT_EQ(ReadFile(conf_).substr(0, 7), "NAME=a\n");
}

TEST_F(ConfigTest, ReadVeRootPrivate) {
    struct Case {
        const char *name;
        std::string content;
        int result;
        std::string root, priv;  // root is the configuration path when result != 0
    };
    // A slash plus kMaxPath characters cannot fit the kMaxPath-byte priv buffer.
    const std::string long_value(kMaxPath, 'p');
    // Results are the bit sum from readVeRootPrivateIn: 1 for VE_ROOT and 2 for VE_PRIVATE. In
    // "empty root value" the quotes become spaces and no token remains, so VE_ROOT counts as
    // missing.
    const Case cases[] = {
        {"substituted", "VE_ROOT=\"/kq/root/$VEID\"\nVE_PRIVATE=\"/kq/private/$VEID\"\n", 0,
         "/kq/root/101", "/kq/private/101"},
        {"taken unchanged", "VE_PRIVATE=/p\nVE_ROOT=/r\n", 0, "/r", "/p"},
        {"every $VEID", "VE_ROOT=/r/$VEID/x$VEID\nVE_PRIVATE=/p\n", 0, "/r/101/x101", "/p"},
        {"indented, last wins", "VE_ROOT=/a\n  VE_ROOT=/b\nVE_PRIVATE=/p\n", 0, "/b", "/p"},
        {"comments and other keys ignored",
         "VE_ROOT=/r\nVE_PRIVATE=/p\n#VE_PRIVATE=/old\nMY_VE_ROOT=/x\nVE_ROOTS=/y\n", 0, "/r", "/p"},
        {"no private", "VE_ROOT=/r\n", 2, "", ""},
        {"no root", "VE_PRIVATE=/p\n", 1, "", "/p"},
        {"neither", "NAME=a\n", 3, "", ""},
        {"empty root value", "VE_ROOT=\"\"\nVE_PRIVATE=/p\n", 1, "", "/p"},
        {"private too long", "VE_ROOT=/r\nVE_PRIVATE=/" + long_value + "\n", 2, "", ""},
        {"long comment line", LineSplitBefore("VE_ROOT=/evil\n") + "VE_ROOT=/r\nVE_PRIVATE=/p\n", 0,
         "/r", "/p"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(conf_, c.content);
        char root[kMaxPath] = "";
        char priv[kMaxPath] = "";
        int result = -1;
        std::string err = Stderr([&] {
            result = readVeRootPrivateIn(dir_.c_str(), 101, root, sizeof(root), priv, sizeof(priv));
        });
        EXPECT_EQ(result, c.result);
        // On any nonzero result, root holds the configuration path instead of a value.
        EXPECT_EQ(std::string(root), c.result == 0 ? c.root : conf_);
        EXPECT_EQ(std::string(priv), c.priv);
        // Only the case with the too long VE_PRIVATE prints anything.
        EXPECT_EQ(err.find("too long") != std::string::npos, std::string(c.name) == "private too long")
            << err;
    }

    // Without a private buffer only VE_ROOT is reported on.
    WriteFile(conf_, "VE_ROOT=/r/$VEID\nVE_PRIVATE=/p\n");
    char root[kMaxPath];
    EXPECT_EQ(readVeRootPrivateIn(dir_.c_str(), 101, root, sizeof(root), nullptr, 0), 0);
    EXPECT_STREQ(root, "/r/101");

    // Container 7 has no file in dir_, so the result is 4 and root names the path that was tried.
    EXPECT_EQ(readVeRootPrivateIn(dir_.c_str(), 7, root, sizeof(root), nullptr, 0), 4);
    EXPECT_EQ(std::string(root), dir_ + "/7.conf");
}

TEST_F(ConfigTest, StripReadsValueWithoutTemporaryFile) {
    // 800 names joined by spaces run past 4096 characters, so the value needs more than one fixed
    // 4096-byte buffer.
    const std::string long_list = [] {
        std::string names;
        for (int i = 0; i < 800; i++) names += (i ? " cache" : "cache") + std::to_string(i);
        return names;
    }();
    ASSERT_GT(long_list.size(), 4096u);
    struct Case {
        const char *name;
        std::string content;
        const char *value;  // nullptr: no KQCACHE line
    };
    // In "quote inside the value" both quotes become spaces, so "a" b gives "a  b" with two
    // spaces. Leading spaces survive, and only trailing ones are trimmed.
    const Case cases[] = {
        {"two names, trailing spaces", "A=1\nKQCACHE=\"c1 c2   \"\nB=2\n", "c1 c2"},
        {"absent", "A=1\n", nullptr},
        {"empty", "KQCACHE=\"\"\n", ""},
        {"bare key and equals", "KQCACHE=", ""},
        {"unquoted", "KQCACHE=c1\n", "c1"},
        {"leading spaces stay", "KQCACHE=\"  c1 c2 \"\n", "  c1 c2"},
        {"unquoted, leading space stays", "KQCACHE= c1\n", " c1"},
        {"only spaces", "KQCACHE=\"   \"\n", ""},
        {"quote inside the value", "KQCACHE=\"a\" b\n", "a  b"},
        {"no final newline", "A=1\nKQCACHE=\" c1\"", " c1"},
        {"last wins", "KQCACHE=\"a\"\nKQCACHE=\"b\"\n", "b"},
        {"longer key is another key", "KQCACHEX=\"x\"\nXKQCACHE=\"y\"\n", nullptr},
        {"longer than 4095 characters", "KQCACHE=\"" + long_list + "\"\nA=1\n", long_list.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(conf_, c.content);
        // The non-null marker shows that the call sets *value to null when the key is absent.
        char *value = reinterpret_cast<char *>(1);
        EXPECT_EQ(readStripCachesIn(dir_.c_str(), 101, &value, nullptr), 0);
        if (c.value == nullptr) {
            EXPECT_EQ(value, nullptr);
        } else {
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(std::string(value), c.value);
        }
        free(value);
        // Without a descriptor pointer, no temporary file is made or recorded.
        EXPECT_EQ(Entries(dir_), std::set<std::string>{"101.conf"});
        EXPECT_EQ(conf_temp_fd, -1);
    }

    char *value = nullptr;
    std::string missing = dir_ + "/9.conf";
    EXPECT_EQ(Stderr([&] { EXPECT_EQ(readStripCachesIn(dir_.c_str(), 9, &value, nullptr), 1); }),
              "Unable to read configuration for VE 9 from " + missing + ".\n");
    EXPECT_EQ(Stderr([&] { EXPECT_EQ(readStripTemplates(missing.c_str(), &value, nullptr), 1); }),
              "Unable to read configuration for VE from " + missing + ".\n\n");
}

TEST_F(ConfigTest, StripAndRewriteReplacesOnlyTheKeyLine) {
    const std::string long_other = "DESCRIPTION=\"" + std::string(5000, 'd') + "\"\n";
    // A KQCACHE line of more than 4100 characters is dropped whole, with no tail left behind as a
    // separate line.
    const std::string long_key = "KQCACHE=\"" + std::string(4100, 'k') + " web\"\n";
    // A blank line, a NUL byte and no final newline: the copy must match this byte for byte.
    static const char kWithNul[] = "A=1\n\nB=\"x\" \0 y\nC=3";
    const std::string with_nul(kWithNul, sizeof(kWithNul) - 1);
    struct Case {
        const char *name;
        std::string content;
        std::string kept;  // what the temporary file must hold
    };
    const Case cases[] = {
        {"key in the middle", "A=1\nKQCACHE=\"web db\"\nB=2\n", "A=1\nB=2\n"},
        {"no key, exact copy", with_nul, with_nul},
        {"long lines", long_other + long_key + "B=2", long_other + "B=2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(conf_, c.content);
        // Mode 0644 is not carried over. The installed file has the temporary file's 0600, as
        // checked below.
        chmod(conf_.c_str(), 0644);
        char *value = nullptr;
        int fd = -1;
        ASSERT_EQ(readStripCachesIn(dir_.c_str(), 101, &value, &fd), 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fd, conf_temp_fd);
        EXPECT_EQ(ReadFile(conf_temp_path), c.kept);
        EXPECT_EQ(ReadFile(conf_), c.content);  // untouched until installed
        std::string line = "KQCACHE=\"web\"\n";
        // The caller writes the new key line through the returned descriptor before installing.
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        free(value);
        EXPECT_EQ(renameTempFileIn(dir_.c_str(), 101, fd, nullptr, 0), 0);
        EXPECT_EQ(ReadFile(conf_), c.kept + line);
        struct stat st;
        ASSERT_EQ(stat(conf_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(Entries(dir_), std::set<std::string>{"101.conf"});
        EXPECT_EQ(conf_temp_fd, -1);
    }

    // TEMPLATES of a file given by path, discarded instead of installed.
    const std::string content = "OSTEMPLATE=centos-5\nTEMPLATES=\" a b \"\n";
    WriteFile(conf_, content);
    char *value = nullptr;
    int fd = -1;
    ASSERT_EQ(readStripTemplates(conf_.c_str(), &value, &fd), 0);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, " a b");
    free(value);
    EXPECT_EQ(ReadFile(conf_temp_path), "OSTEMPLATE=centos-5\n");
    // removeTempFile discards the copy, leaving the file unchanged and no temporary file behind.
    EXPECT_EQ(removeTempFile(101, fd), 0);
    EXPECT_EQ(ReadFile(conf_), content);
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"101.conf"});
    EXPECT_EQ(conf_temp_fd, -1);
    EXPECT_EQ(removeTempFile(101, -1), -1);  // nothing in progress
}

TEST_F(ConfigTest, AppendedLineStartsALineOfItsOwn) {
    // Each rewriter over files with and without a final newline: the new
    // line never joins the copied text's last line.
    struct Rewriter {
        const char *key;
        int (*strip)(const std::string &conf, const std::string &dir, char **value, int *fd);
        int (*install)(const std::string &conf, const std::string &dir, int fd);
    } rewriters[] = {
        {"KQCACHE",
         [](const std::string &, const std::string &dir, char **v, int *fd) {
             return readStripCachesIn(dir.c_str(), 101, v, fd);
         },
         [](const std::string &, const std::string &dir, int fd) {
             return renameTempFileIn(dir.c_str(), 101, fd, nullptr, 0);
         }},
        {"TEMPLATES",
         [](const std::string &conf, const std::string &, char **v, int *fd) {
             return readStripTemplates(conf.c_str(), v, fd);
         },
         [](const std::string &conf, const std::string &, int fd) {
             return renameTemplatesTempFile(conf.c_str(), fd, nullptr, 0);
         }},
    };
    // In "key line first, no final newline" the copy ends in OSTEMPLATE without a newline, so
    // appendConfigLine must add one. In "no key line", the newline added and the one the line
    // starts with both appear, giving a blank line.
    struct Case {
        const char *name;
        std::string content;  // KEY stands for the rewriter's key
        std::string line;     // appended by the caller
        std::string result;
    } cases[] = {
        {"final newline", "A=1\nOSTEMPLATE=\"centos-5\"\n", "KEY=\"c2\"\n",
         "A=1\nOSTEMPLATE=\"centos-5\"\nKEY=\"c2\"\n"},
        {"no final newline", "A=1\nOSTEMPLATE=\"centos-5\"", "KEY=\"c2\"\n",
         "A=1\nOSTEMPLATE=\"centos-5\"\nKEY=\"c2\"\n"},
        {"key line first, no final newline", "KEY=\"c1 c2\"\nOSTEMPLATE=\"centos-5\"",
         "KEY=\"c2\"\n", "OSTEMPLATE=\"centos-5\"\nKEY=\"c2\"\n"},
        {"key line last, no final newline", "A=1\nKEY=\"c1\"", "KEY=\"c1 c2\"\n",
         "A=1\nKEY=\"c1 c2\"\n"},
        {"no key line, no final newline", "A=1", "\nKEY=\"c2\"\n", "A=1\n\nKEY=\"c2\"\n"},
        {"empty file", "", "\nKEY=\"c2\"\n", "\nKEY=\"c2\"\n"},
        {"only the key line", "KEY=\"c1\"", "KEY=\"c2\"\n", "KEY=\"c2\"\n"},
    };
    // Replaces each KEY with the rewriter's key, resuming past the inserted text so that a key
    // containing KEY is not rewritten again.
    auto with_key = [](std::string text, const std::string &key) {
        for (size_t at = text.find("KEY"); at != std::string::npos;
             at = text.find("KEY", at + key.size())) {
            text.replace(at, 3, key);
        }
        return text;
    };
    for (const Rewriter &r : rewriters) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(r.key) + ": " + c.name);
            const std::string content = with_key(c.content, r.key);
            WriteFile(conf_, content);
            char *value = nullptr;
            int fd = -1;
            // Strips, appends the key line and installs, using each rewriter's own functions.
            ASSERT_EQ(r.strip(conf_, dir_, &value, &fd), 0);
            free(value);
            EXPECT_EQ(appendConfigLine(fd, with_key(c.line, r.key).c_str()), 0);
            ASSERT_EQ(r.install(conf_, dir_, fd), 0);
            EXPECT_EQ(ReadFile(conf_), with_key(c.result, r.key));
            EXPECT_EQ(Entries(dir_), std::set<std::string>{"101.conf"});
        }
    }

    // The newline is added once, before the first line appended.
    WriteFile(conf_, "A=1");
    char *value = nullptr;
    int fd = -1;
    // Only the first append sees a file without a final newline. C=3 has none, so the next append
    // adds a newline before D=4.
    ASSERT_EQ(readStripCachesIn(dir_.c_str(), 101, &value, &fd), 0);
    EXPECT_EQ(appendConfigLine(fd, "B=2\n"), 0);
    EXPECT_EQ(appendConfigLine(fd, "C=3"), 0);
    EXPECT_EQ(appendConfigLine(fd, "D=4\n"), 0);
    ASSERT_EQ(renameTempFileIn(dir_.c_str(), 101, fd, nullptr, 0), 0);
    EXPECT_EQ(ReadFile(conf_), "A=1\nB=2\nC=3\nD=4\n");

    // A descriptor that cannot be written fails.
    int read_only = open(conf_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    EXPECT_EQ(appendConfigLine(read_only, "E=5\n"), -1);
    close(read_only);
    EXPECT_EQ(ReadFile(conf_), "A=1\nB=2\nC=3\nD=4\n");
}

TEST_F(ConfigTest, StripFailuresLeaveNoTemporaryFile) {
    // The temporary file cannot be created next to the file.
    const char *unwritable = "/proc/self/status";
    char *value = nullptr;
    int fd = 5;
    int result = 0;
    std::string err = Stderr([&] { result = readStripTemplates(unwritable, &value, &fd); });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(err.rfind(std::string(unwritable) + "XXXXXX: ", 0), 0u) << err;
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(conf_temp_fd, -1);

    // The copy cannot be written: the original stays, the copy goes.
    const std::string content = "A=" + std::string(300, 'a') + "\nKQCACHE=\"web\"\nB=2\n";
    WriteFile(conf_, content);
    // The 100-byte limit is hit while copying the 303-byte first line, so the strip returns 3 and
    // removes the copy.
    result = WithFileSizeLimit(100, &err, [&] {
        char *v = nullptr;
        int f = -1;
        return readStripCachesIn(dir_.c_str(), 101, &v, &f);
    });
    EXPECT_EQ(result, 3);
    EXPECT_EQ(err, "Failed to update " + conf_ + ". No space on device?\n");
    EXPECT_EQ(ReadFile(conf_), content);
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"101.conf"});
}

TEST_F(ConfigTest, InstallWithBackupAndRestore) {
    WriteFile(conf_, "A=1\nKQCACHE=\"old\"\n");
    char *value = nullptr;
    int fd = -1;
    ASSERT_EQ(readStripCachesIn(dir_.c_str(), 101, &value, &fd), 0);
    free(value);
    ASSERT_EQ(write(fd, "KQCACHE=\"new\"\n", 14), 14);
    char backup[kMaxPath];
    ASSERT_EQ(renameTempFileIn(dir_.c_str(), 101, fd, backup, sizeof(backup)), 0);
    std::string name = backup;
    // The backup name is the path plus '.' and six characters.
    ASSERT_EQ(name.size(), conf_.size() + 7) << name;
    EXPECT_EQ(name.substr(0, conf_.size() + 1), conf_ + ".");
    EXPECT_EQ(ReadFile(name), "A=1\nKQCACHE=\"old\"\n");
    EXPECT_EQ(ReadFile(conf_), "A=1\nKQCACHE=\"new\"\n");

    // The backup is renamed back over the file, so its name no longer exists afterwards.
    EXPECT_EQ(restoreConfigBackupIn(dir_.c_str(), 101, backup), 0);
    EXPECT_EQ(ReadFile(conf_), "A=1\nKQCACHE=\"old\"\n");
    EXPECT_FALSE(Exists(name));
    // An empty or null backup gives 2. A missing one gives 1 after a perror message.
    EXPECT_EQ(restoreConfigBackupIn(dir_.c_str(), 101, ""), 2);
    EXPECT_EQ(restoreConfigBackupIn(dir_.c_str(), 101, nullptr), 2);
    std::string gone = dir_ + "/gone";
    std::string err = Stderr([&] { EXPECT_EQ(restoreConfigBackupIn(dir_.c_str(), 101, gone.c_str()), 1); });
    EXPECT_EQ(err.rfind(gone + ": ", 0), 0u) << err;
    EXPECT_EQ(ReadFile(conf_), "A=1\nKQCACHE=\"old\"\n");

    // A backup name that does not fit: no backup, the install goes on.
    ASSERT_EQ(readStripCachesIn(dir_.c_str(), 101, &value, &fd), 0);
    free(value);
    // Eight bytes cannot hold the path plus .XXXXXX, so no backup is made and the buffer is
    // emptied, yet the install still succeeds.
    char small[8] = "x";
    err = Stderr([&] { EXPECT_EQ(renameTempFileIn(dir_.c_str(), 101, fd, small, sizeof(small)), 0); });
    EXPECT_EQ(err, "Failed to generate temporary name for " + conf_ + "\n");
    EXPECT_STREQ(small, "");
    EXPECT_EQ(ReadFile(conf_), "A=1\n");
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"101.conf"});
}

TEST_F(ConfigTest, InstallMisuseAndFailureKeepTheOriginal) {
    const std::string content = "A=1\nTEMPLATES=\"a\"\n";
    WriteFile(conf_, content);

    // Nothing stripped: nothing is removed.
    std::string err = Stderr([&] { EXPECT_EQ(renameTemplatesTempFile(conf_.c_str(), -1, nullptr, 0), 1); });
    EXPECT_EQ(err, "Failed to update " + conf_ + "\n");
    EXPECT_EQ(ReadFile(conf_), content);

    // A descriptor other than the recorded one: reported, closed, installed.
    char *value = nullptr;
    int fd = -1;
    ASSERT_EQ(readStripTemplates(conf_.c_str(), &value, &fd), 0);
    free(value);
    int other = open("/dev/null", O_RDONLY);
    ASSERT_GE(other, 0);
    err = Stderr([&] { EXPECT_EQ(renameTemplatesTempFile(conf_.c_str(), other, nullptr, 0), 0); });
    EXPECT_EQ(err, "readStripTemplates was not followed by removeTempFile/renameTempFile!\n");
    // fcntl returning -1 shows that both descriptors were closed.
    EXPECT_EQ(fcntl(other, F_GETFD), -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(ReadFile(conf_), "A=1\n");

    // The temporary file cannot be moved into place: both files stay.
    WriteFile(conf_, content);
    ASSERT_EQ(readStripTemplates(conf_.c_str(), &value, &fd), 0);
    free(value);
    std::string temp = conf_temp_path;
    // The target's directory does not exist, so the rename fails. The temporary file stays and is
    // printed, while the recorded descriptor is cleared.
    std::string target = dir_ + "/missing/101.conf";
    err = Stderr([&] { EXPECT_EQ(renameTemplatesTempFile(target.c_str(), fd, nullptr, 0), 1); });
    EXPECT_EQ(err, "Failed to update " + target + "\nCorrect config file is " + temp + "\n");
    EXPECT_EQ(ReadFile(conf_), content);
    EXPECT_EQ(ReadFile(temp), "A=1\n");
    EXPECT_EQ(conf_temp_fd, -1);
}

}  // namespace
