/*
 * Implements a chained hash table from copied text keys to caller-owned pointers. stringHash picks
 * the bucket, and findLink walks that chain to the matching link; Set, Get and Remove all go
 * through findLink. A cursor walks the buckets in index order and each chain from head to tail.
 * New entries go to the head, so newer keys come first within a bucket.
 */
#include "support/string_table.h"

#include <cstdlib>
#include <cstring>

#include "support/alloc.h"

uint64_t stringHash(const void *bytes, size_t length) {
    const signed char *p = static_cast<const signed char *>(bytes);
    uint64_t h = 0;
    for (size_t i = 0; i < length; i++) {
        // Each byte is sign-extended before it is added. For the single byte 0xff, h becomes all
        // ones and g is 0xF0000000, so folding gives 0xffffffff0fffff0f.
        h = (h << 4) + static_cast<uint64_t>(static_cast<int64_t>(p[i]));
        uint64_t g = h & 0xF0000000u;
        // For "ab", h is 97 and then 97*16 + 98 = 1650. No bit from 28 to 31 is set, so nothing is
        // folded.
        if (g != 0) h = h ^ (g >> 24) ^ g;
    }
    return h;
}

namespace {

size_t bucketOf(const StringTable *table, const char *key) {
    return static_cast<size_t>(stringHash(key, strlen(key)) %
                               static_cast<uint64_t>(table->bucketCount));
}

// The link that points at the entry of `key` (or at the end of its chain).
StringTableEntry **findLink(const StringTable *table, const char *key) {
    // Returning the address of the link rather than the entry lets Remove unlink a match,
    // including a chain head, without tracking the previous entry.
    StringTableEntry **link = &table->buckets[bucketOf(table, key)];
    while (*link != nullptr && strcmp((*link)->key, key) != 0) link = &(*link)->next;
    return link;
}

// Places `cursor` on the head of the first non-empty bucket from `index`.
StringTableCursor *seekBucket(const StringTable *table, StringTableCursor *cursor, int index) {
    for (; index < table->bucketCount; index++) {
        if (table->buckets[index] != nullptr) {
            cursor->index = index;
            cursor->entry = table->buckets[index];
            return cursor;
        }
    }
    cursor->index = -1;
    cursor->entry = nullptr;
    return nullptr;
}

}  // namespace

StringTable *stringTableNew(int bucketCount) {
    // A count below 1 is raised to 1 so that the modulo in bucketOf never divides by zero.
    if (bucketCount < 1) bucketCount = 1;
    StringTable *table = static_cast<StringTable *>(xmalloc(sizeof(StringTable)));
    table->bucketCount = bucketCount;
    size_t bytes = static_cast<size_t>(bucketCount) * sizeof(StringTableEntry *);
    table->buckets = static_cast<StringTableEntry **>(xmalloc(bytes));
    memset(table->buckets, 0, bytes);
    return table;
}

void stringTableFree(StringTable *table) {
    if (table == nullptr) return;
    for (int i = 0; i < table->bucketCount; i++) {
        StringTableEntry *entry = table->buckets[i];
        while (entry != nullptr) {
            StringTableEntry *next = entry->next;
            free(entry->key);
            free(entry);
            entry = next;
        }
    }
    free(table->buckets);
    free(table);
}

void *stringTableGet(const StringTable *table, const char *key) {
    StringTableEntry *entry = *findLink(table, key);
    return entry == nullptr ? nullptr : entry->value;
}

void stringTableSet(StringTable *table, const char *key, void *value) {
    StringTableEntry *entry = *findLink(table, key);
    if (entry != nullptr) {
        entry->value = value;
        return;
    }
    entry = static_cast<StringTableEntry *>(xmalloc(sizeof(StringTableEntry)));
    entry->key = xstrdup(key);
    entry->value = value;
    // The bucket is computed again only when inserting. The new entry becomes the chain head, so
    // iteration sees it before older keys in the same bucket.
    StringTableEntry **head = &table->buckets[bucketOf(table, key)];
    entry->next = *head;
    *head = entry;
}

void *stringTableRemove(StringTable *table, const char *key) {
    StringTableEntry **link = findLink(table, key);
    StringTableEntry *entry = *link;
    if (entry == nullptr) return nullptr;
    *link = entry->next;
    void *value = entry->value;
    free(entry->key);
    free(entry);
    return value;
}

StringTableCursor *stringTableFirst(const StringTable *table, StringTableCursor *cursor) {
    return seekBucket(table, cursor, 0);
}

StringTableCursor *stringTableNext(const StringTable *table, StringTableCursor *cursor) {
    if (cursor == nullptr || cursor->index == -1 || cursor->entry == nullptr) return nullptr;
    if (cursor->entry->next != nullptr) {
        cursor->entry = cursor->entry->next;
        return cursor;
    }
    // At the end of a chain, the search resumes at the next bucket. Past the last bucket,
    // seekBucket returns nullptr and marks the cursor over with index -1.
    return seekBucket(table, cursor, cursor->index + 1);
}

void *stringTableValue(const StringTableCursor *cursor) {
    return cursor == nullptr || cursor->entry == nullptr ? nullptr : cursor->entry->value;
}

const char *stringTableKey(const StringTableCursor *cursor) {
    return cursor == nullptr || cursor->entry == nullptr ? nullptr : cursor->entry->key;
}
