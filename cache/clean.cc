// The clean action: a container's directory of the cache area loses the
// files that no link of the container's private area names any more, and
// the database loses their rows.
//
// Two walks (src/walk.h): the cache directory "___" gives the link text of
// every cached file, the private area's root strikes out every text that a
// shortcut, magic symlink or index entry still names.  Nothing is removed
// unless both walks ran through, so a tree that can't be read in full never
// costs a file that is still linked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cache/caching.h"
#include "cache/kqcache.h"
#include "support/beneath.h"
#include "cachedb/cachedb.h"
#include "src/walk.h"
#include "support/config.h"
#include "support/fd.h"
#include "support/message.h"

namespace {

// Result of the action when a walk failed or a file could not be deleted.
constexpr int kCleanFailed = 4;

// Link texts in the order first added, each once.
class RemovalList {
  public:
    RemovalList() = default;
    RemovalList(const RemovalList &) = delete;
    RemovalList &operator=(const RemovalList &) = delete;
    ~RemovalList() {
        for (char *text : texts_) free(text);
    }

    // Adds a copy of `text` unless present.  False when memory runs out.
    bool add(const char *text) {
        if (index_.count(text) != 0) return true;
        char *copy = strdup(text);
        if (copy == nullptr) return false;
        texts_.push_back(copy);
        index_.emplace(std::string_view(copy), std::prev(texts_.end()));
        return true;
    }

    // Removes `text` (compared exactly) when present.
    void remove(const char *text) {
        auto found = index_.find(text);
        if (found == index_.end()) return;
        char *copy = *found->second;
        texts_.erase(found->second);
        index_.erase(found);
        free(copy);
    }

    const std::list<char *> &texts() const { return texts_; }

  private:
    std::list<char *> texts_;
    std::unordered_map<std::string_view, std::list<char *>::iterator> index_;
};

struct CleanWalk {
    std::string prefix;  // "////vc/" + uuid + "/___"
    RemovalList list;
};

// Walk callback over the "___" directory: the link text of each file.
int add_cached_file(void *data, const char *path, const char *, unsigned int flags,
                    const struct stat *) {
    auto *walk = static_cast<CleanWalk *>(data);
    if ((flags & WALK_FILE) == 0) return 0;
    std::string text = walk->prefix + "/" + path;
    if (!walk->list.add(text.c_str())) {
        tool_message(0, "Error allocate memory");
        return -1;
    }
    return 0;
}

// Walk callback over the private area: strikes out what a link names.
int strike_linked(void *data, const char *, const char *target, unsigned int flags,
                  const struct stat *) {
    auto *walk = static_cast<CleanWalk *>(data);
    if (target != nullptr && (flags & (WALK_SHORTCUT | WALK_MAGIC_SYMLINK | WALK_INDEXED)) != 0) {
        walk->list.remove(target);
    }
    return 0;
}

// Unlinks the file `rel` (below the "___" directory `dir_fd`) without
// following a link on the way.
int remove_cached(int dir_fd, const char *rel) {
    std::string path = rel;
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    UniqueFd parent_fd(open_beneath(dir_fd, parent.c_str(), O_RDONLY | O_DIRECTORY));
    if (!parent_fd.valid()) return -1;
    return unlinkat(parent_fd.get(), name.c_str(), 0);
}

int finish(int result) {
    cachedbDeleteUnusedFiles();
    return result;
}

}  // namespace

int clean_container_cache(Container *entry) {
    char dir[kMaxPath];
    struct stat st;
    if (!uuid_usable(entry->uuid) || !format_path(dir, "%s/vc/%s/___", template_dir, entry->uuid) ||
        lstat(dir, &st) != 0) {
        tool_message(3, "Cache area do't exist for VE  %i", entry->ctid);
        return finish(0);
    }
    CleanWalk walk;
    walk.prefix = std::string("////vc/") + entry->uuid + "/___";
    if (walk_tree(dir, add_cached_file, &walk) != 0) {
        tool_message(0, "Error while scaning cache area %s", dir);
        return finish(kCleanFailed);
    }
    char root[kMaxPath];
    if (!format_path(root, "%s/root", entry->ve_private) ||
        walk_tree(root, strike_linked, &walk) != 0) {
        tool_message(0, "Error while scaning private area %s", root);
        return finish(kCleanFailed);
    }
    UniqueFd dir_fd(open_tree_root(dir));
    for (const char *text : walk.list.texts()) {
        const char *rel = text + walk.prefix.size();  // "/" + the path below "___"
        char path[kMaxPath];
        if (!format_path(path, "%s%s", template_dir, text)) continue;
        tool_message(3, "Removing %s", path);
        if (!dir_fd.valid() || remove_cached(dir_fd.get(), rel + 1) != 0) {
            tool_message(0, "Error while removing %s", path);
            return finish(kCleanFailed);
        }
        if (cachedbDeleteCacheByPath(entry->uuid, rel) != 0) {
            tool_message(2, "Error while removing %s from db", rel);
        }
    }
    return finish(0);
}
