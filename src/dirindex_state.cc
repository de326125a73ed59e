// The in-memory state of the index in work, its buckets and the layout
// rules shared by the reader and the writer.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/dirindex.h"

// Entries are kept in insertion order from dlist to dlist_end, links are kept once each in pool,
// and ht/ht_emit hold prime buckets; tot counts entries and dtot counts those of type 4, and
// dirindex_reset frees and zeroes all of them.
struct dirindex_dentry *dlist = nullptr;
struct dirindex_dentry *dlist_end = nullptr;
struct dirindex_pool_node *pool = nullptr;
struct dirindex_hash_bucket *ht = nullptr;
uint32_t *ht_emit = nullptr;
uint32_t prime = 0;
uint32_t tot = 0;
uint32_t dtot = 0;
uint32_t emitted = 0;
char current_path[KQFS_PATH_MAX];
struct dirindex_name *rl_info = nullptr;

namespace {

// Tail of `pool` and the lookup of its strings; the keys view the nodes'
// own strings.
struct dirindex_pool_node *pool_end = nullptr;
// The keys point into the nodes' strings, so the map must go no later than the nodes;
// dirindex_reset deletes both together.
std::unordered_map<std::string_view, struct dirindex_pool_node *> *pool_index = nullptr;

struct dirindex_pool_node *pool_get(const char *link, size_t len) {
    if (pool_index == nullptr)
        pool_index = new std::unordered_map<std::string_view, dirindex_pool_node *>;
    auto found = pool_index->find(std::string_view(link, len));
    // A repeated link returns the existing node, so entries with equal links share one pointer.
    if (found != pool_index->end()) return found->second;
    auto *node = static_cast<dirindex_pool_node *>(zalloc_or_die(sizeof(dirindex_pool_node)));
    // One extra zeroed byte keeps the string NUL-terminated.
    node->str = static_cast<char *>(zalloc_or_die(len + 1));
    memcpy(node->str, link, len);
    node->len = static_cast<uint32_t>(len);
    if (pool_end == nullptr) {
        pool = node;
    } else {
        pool_end->next = node;
    }
    pool_end = node;
    pool_index->emplace(std::string_view(node->str, len), node);
    return node;
}

}  // namespace

// Every list is freed and every counter is zeroed, so a following build or check starts from an
// empty state.
void dirindex_reset() {
    while (dlist != nullptr) {
        struct dirindex_dentry *next = dlist->next;
        free(dlist->name);
        free(dlist);
        dlist = next;
    }
    dlist_end = nullptr;
    while (pool != nullptr) {
        struct dirindex_pool_node *next = pool->next;
        free(pool->str);
        free(pool);
        pool = next;
    }
    pool_end = nullptr;
    delete pool_index;
    pool_index = nullptr;
    while (rl_info != nullptr) {
        struct dirindex_name *next = rl_info->next;
        free(rl_info->name);
        free(rl_info);
        rl_info = next;
    }
    free(ht);
    ht = nullptr;
    free(ht_emit);
    ht_emit = nullptr;
    prime = 0;
    tot = 0;
    dtot = 0;
    emitted = 0;
    current_path[0] = '\0';
}

// Whole 4-byte groups are read as little-endian words and the remaining bytes one at a time; for
// "a" only the tail loop runs, giving h = 0x61 = 97, so bucket 97 of 251.
uint32_t dirindex_bucket(const char *name, size_t namelen, uint32_t buckets) {
    const auto *p = reinterpret_cast<const unsigned char *>(name);
    uint32_t h = 0;
    size_t i = 0;
    for (; i + 4 <= namelen; i += 4) {
        uint32_t w = static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[i + 1]) << 8 |
                     static_cast<uint32_t>(p[i + 2]) << 16 | static_cast<uint32_t>(p[i + 3]) << 24;
        h = (h << 4) ^ (h >> 4) ^ w;
    }
    for (; i < namelen; i++) {
        // The byte as a signed char widened: 0x80..0xFF give 0xFFFFFF80..
        uint32_t b = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(p[i])));
        h = (h << 4) ^ (h >> 4) ^ b;
    }
    // buckets must be nonzero; dirindex_bucket_count never returns 0.
    return h % buckets;
}

// 0 to 7 entries give 1 bucket, 8 to 255 give 251, and 256 or more give 1019; HandIndex's three
// entries use one.
uint32_t dirindex_bucket_count(uint32_t entries) {
    if (entries < 8) return 1;
    if (entries > 255) return 1019;
    return 251;
}

uint32_t dirindex_entry_size(uint32_t namelen, bool carries_record, uint32_t link_len) {
    // The name and its NUL are padded to 4 bytes, so namelen 1 takes 4 and namelen 4 takes 8; a
    // record adds a 4-byte length and the padded link, so a 15-byte link adds 20.
    uint32_t size = DIRINDEX_DENTRY_SIZE + ((namelen + 4) & ~3u);
    if (carries_record) size += 4 + ((link_len + 4) & ~3u);
    return size;
}

uint32_t dirindex_place(uint32_t offset, uint32_t size) {
    // Without this, size 0 at offset 0 would wrap offset + size - 1 and move the entry to the next
    // page.
    if (size == 0) return offset;
    // An entry that would cross a DIRINDEX_PAGE boundary starts on the next page; one ending on
    // the page's last byte stays where it is.
    if (offset / DIRINDEX_PAGE != (offset + size - 1) / DIRINDEX_PAGE) {
        return (offset / DIRINDEX_PAGE + 1) * DIRINDEX_PAGE;
    }
    return offset;
}

struct dirindex_dentry *dirindex_add(uint8_t type, uint32_t ino, const char *name, size_t namelen,
                                     const char *link, size_t link_len) {
    auto *entry = static_cast<dirindex_dentry *>(zalloc_or_die(sizeof(dirindex_dentry)));
    entry->type = type;
    entry->ino = ino;
    entry->namelen = static_cast<uint16_t>(namelen);
    entry->name = static_cast<char *>(zalloc_or_die(namelen + 1));
    memcpy(entry->name, name, namelen);
    entry->link = link != nullptr ? pool_get(link, link_len) : nullptr;
    if (dlist_end == nullptr) {
        dlist = entry;
    } else {
        dlist_end->next = entry;
    }
    dlist_end = entry;
    tot++;
    // Type 4 entries are counted as directories in dtot.
    if (type == 4) dtot++;
    return entry;
}

void dirindex_remove_later(const char *name) {
    auto *node = static_cast<dirindex_name *>(zalloc_or_die(sizeof(dirindex_name)));
    node->name = strdup_or_die(name);
    // Names are pushed at the head, so the list runs in reverse order of the calls.
    node->next = rl_info;
    rl_info = node;
}

// Bucket count comes from tot at call time, so all entries must be added first; appending at each
// tail keeps every chain in list order.
void dirindex_hash() {
    free(ht);
    free(ht_emit);
    prime = dirindex_bucket_count(tot);
    ht = static_cast<dirindex_hash_bucket *>(zalloc_or_die(sizeof(dirindex_hash_bucket) * prime));
    ht_emit = static_cast<uint32_t *>(zalloc_or_die(sizeof(uint32_t) * prime));
    for (struct dirindex_dentry *e = dlist; e != nullptr; e = e->next) {
        struct dirindex_hash_bucket *b = &ht[dirindex_bucket(e->name, e->namelen, prime)];
        // Links left over from an earlier hashing are cleared before the entry is chained again.
        e->hash_next = nullptr;
        if (b->tail == nullptr) {
            b->head = e;
        } else {
            b->tail->hash_next = e;
        }
        b->tail = e;
        b->count++;
    }
}
