// The clean action: a container's directory of the cache area loses the
// files that no link of the container's private area names any more, and
// the database loses their rows.
//
// Two walks (src/walk.h): the cache directory "___" gives the link text of
// every cached file, the private area's root strikes out every text that a
// shortcut, magic symlink or index entry still names, compared in one
// canonical spelling (cache/link_text.h).  The container lives on during
// the walk of its private area, so that walk counts only when none of its
// directories changed meanwhile (cache/clean_snapshot.h); otherwise it is
// walked again, a few times at most.  Nothing is removed unless both walks
// ran through over a tree that held still, so a tree that can't be read in
// full, or that keeps moving, never costs a file that is still linked.
#include "cache/clean.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cache/caching.h"
#include "cache/clean_snapshot.h"
#include "cache/kqcache.h"
#include "cache/link_text.h"
#include "cachedb/cachedb.h"
#include "src/walk.h"
#include "support/beneath.h"
#include "support/config.h"
#include "support/fd.h"
#include "support/message.h"

namespace {

// Result of the action when a walk failed or a file could not be deleted.
constexpr int kCleanFailed = 4;
// Walks of the private area (the first of all of it, the others of the
// parts that changed) before a clean gives up on a moving tree.
constexpr int kWalkRounds = 5;

// Link texts in the order first added, each once, each either linked
// (struck out by a walk of the private area) or not.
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
        linked_.push_back(false);
        index_.emplace(std::string_view(copy), texts_.size() - 1);
        return true;
    }

    // Marks `text` (compared exactly) as linked when present.
    void strike(std::string_view text) {
        auto found = index_.find(text);
        if (found != index_.end()) linked_[found->second] = true;
    }

    // The texts that no walk struck out, in the order added.
    std::vector<const char *> unlinked() const {
        std::vector<const char *> left;
        for (size_t i = 0; i < texts_.size(); i++) {
            if (!linked_[i]) left.push_back(texts_[i]);
        }
        return left;
    }

  private:
    std::vector<char *> texts_;
    std::vector<bool> linked_;
    std::unordered_map<std::string_view, size_t> index_;
};

struct CleanWalk {
    std::string prefix;  // "////vc/" + uuid + "/___"
    RemovalList list;
    DirSnapshot snapshot;
    std::string top;        // the part of the private area being walked ("." all)
    std::string canonical;  // scratch for one link text
    clean_dir_hook hook = nullptr;
    void *hook_data = nullptr;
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
    if (target != nullptr && (flags & (WALK_SHORTCUT | WALK_MAGIC_SYMLINK | WALK_INDEXED)) != 0 &&
        canonical_link_text(target, &walk->canonical)) {
        walk->list.strike(walk->canonical);
    }
    return 0;
}

// Directory observer of the walks of the private area: `path` is relative
// to the part being walked.
int record_dir(void *data, const char *path, int fd, struct stat *st) {
    auto *walk = static_cast<CleanWalk *>(data);
    std::string full = walk->top == "."         ? std::string(path)
                       : strcmp(path, ".") == 0 ? walk->top
                                                : walk->top + "/" + path;
    walk->snapshot.record(full, fd, st);
    if (walk->hook != nullptr) walk->hook(walk->hook_data, full.c_str());
    return 0;
}

enum class PrivateWalk { kWalked, kFailed, kRestless };

// Walks the private area `root` until a comparison finds that none of its
// directories changed since they were read; after the first walk only the
// changed parts are walked again.  The strikes of every walk count.
PrivateWalk walk_private_area(const char *root, CleanWalk *walk) {
    UniqueFd root_fd(open_tree_root(root));
    if (!root_fd.valid()) return PrivateWalk::kFailed;
    std::vector<std::string> parts = {"."};
    for (int round = 1; round <= kWalkRounds; round++) {
        walk->snapshot.forget(parts);
        std::vector<std::string> failed;
        for (const std::string &part : parts) {
            walk->top = part;
            if (walk_subtree_observed(root_fd.get(), part.c_str(), strike_linked, record_dir,
                                      walk) != 0) {
                failed.push_back(part);
            }
        }
        std::vector<std::string> changed = walk->snapshot.changed(root_fd.get());
        if (changed.empty()) return failed.empty() ? PrivateWalk::kWalked : PrivateWalk::kFailed;
        // A walk that failed because the tree moved under it is tried again.
        changed.insert(changed.end(), failed.begin(), failed.end());
        parts = highest_paths(std::move(changed));
    }
    return PrivateWalk::kRestless;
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
    return clean_container_cache_hooked(entry, nullptr, nullptr);
}

int clean_container_cache_hooked(Container *entry, clean_dir_hook hook, void *data) {
    char dir[kMaxPath];
    struct stat st;
    if (!uuid_usable(entry->uuid) ||
        !format_path(dir, "%s/vc/%s/%s", template_dir, entry->uuid, kOwnSourceName) ||
        lstat(dir, &st) != 0) {
        tool_message(3, "Cache area do't exist for VE  %i", entry->ctid);
        return finish(0);
    }
    CleanWalk walk;
    walk.prefix = std::string(kCacheReferencePrefix) + entry->uuid + "/" + kOwnSourceName;
    walk.hook = hook;
    walk.hook_data = data;
    if (walk_tree(dir, add_cached_file, &walk) != 0) {
        tool_message(0, "Error while scaning cache area %s", dir);
        return finish(kCleanFailed);
    }
    char root[kMaxPath];
    PrivateWalk walked = format_path(root, "%s/root", entry->ve_private)
                             ? walk_private_area(root, &walk)
                             : PrivateWalk::kFailed;
    if (walked == PrivateWalk::kFailed) {
        tool_message(0, "Error while scaning private area %s", root);
        return finish(kCleanFailed);
    }
    if (walked == PrivateWalk::kRestless) {
        tool_message(1, "Private area %s kept changing during %d walks; no cache file removed",
                     root, kWalkRounds);
        return finish(kCleanFailed);
    }
    UniqueFd dir_fd(open_tree_root(dir));
    std::vector<const char *> removed;  // paths below "___", each "/" + path
    int result = 0;
    for (const char *text : walk.list.unlinked()) {
        const char *rel = text + walk.prefix.size();
        char path[kMaxPath];
        if (!format_path(path, "%s%s", template_dir, text)) continue;
        tool_message(3, "Removing %s", path);
        if (!dir_fd.valid() || remove_cached(dir_fd.get(), rel + 1) != 0) {
            tool_message(0, "Error while removing %s", path);
            result = kCleanFailed;
            break;
        }
        removed.push_back(rel);
    }
    // The rows of all removed files go in one pass over the database.
    if (!removed.empty() &&
        cachedbDeleteCachesByPaths(entry->uuid, removed.data(), removed.size()) != 0) {
        for (const char *rel : removed) tool_message(2, "Error while removing %s from db", rel);
    }
    return finish(result);
}
