#include "support/fileutil.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/message.h"

int makeDir(const char *path) {
    if (mkdir(path, 0755) == 0) return 0;
    int saved = errno;
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        tool_message(0, "Mkdir %s: exists but is not a directory", path);
        return 1;
    }
    tool_message(0, "Mkdir %s: %s", path, strerror(saved));
    return 1;
}

int makeDirs(const char *path) {
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        tool_message(0, "Mkdir %s: exists but not a directory", path);
        return 1;
    }
    std::string copy(path);
    if (copy.size() >= kMaxPath) {
        tool_message(0, "Mkdir %s: %s", path, strerror(ENAMETOOLONG));
        return 1;
    }
    while (copy.size() > 1 && copy.back() == '/') copy.pop_back();

    size_t pos = 0;
    while (pos < copy.size() && copy[pos] == '/') pos++;
    for (;;) {
        size_t slash = copy.find('/', pos);
        if (slash == std::string::npos) break;
        copy[slash] = '\0';
        int rc = makeDir(copy.c_str());
        copy[slash] = '/';
        if (rc != 0) return 1;
        pos = slash;
        while (pos < copy.size() && copy[pos] == '/') pos++;
    }
    return makeDir(copy.c_str());
}

int makeParentDirs(const char *path) {
    const char *last = strrchr(path, '/');
    if (last == nullptr) return 0;
    std::string parent(path, static_cast<size_t>(last - path) + 1);
    return makeDirs(parent.c_str());
}
