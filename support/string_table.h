// StringTable: a hash table from text keys to caller-owned values, with a
// fixed number of chained buckets.
//
// Iteration visits the buckets in ascending index and each bucket's chain
// from the most recently inserted entry to the oldest.  Since the bucket of
// a key is stringHash(key) modulo the bucket count, the hash decides the
// order in which users see the entries and must not change.
#ifndef KQ_SUPPORT_STRING_TABLE_H_
#define KQ_SUPPORT_STRING_TABLE_H_

#include <cstddef>
#include <cstdint>

struct StringTableEntry {
    StringTableEntry *next;
    char *key;    // owned by the table
    void *value;  // owned by the caller
};

struct StringTable {
    int bucketCount;
    StringTableEntry **buckets;
};

// Position of an iteration: bucket index (-1 when over) and entry.
struct StringTableCursor {
    int index;
    StringTableEntry *entry;
};

// Hash of `length` bytes: h = h * 16 + byte (each byte sign-extended from
// 8 bits); the bits 28..31 of h, when set, are folded into bits 4..7 and
// cleared.  Bits above 31 are never cleared.
uint64_t stringHash(const void *bytes, size_t length);

// A new empty table with `bucketCount` buckets (at least 1), owned by the
// caller and released with stringTableFree.
StringTable *stringTableNew(int bucketCount);

// Frees the table, its entries and its key copies; the values stay the
// caller's.  A nullptr table is ignored.
void stringTableFree(StringTable *table);

// The value stored under `key`, or nullptr.
void *stringTableGet(const StringTable *table, const char *key);

// Stores `value` under `key`: replaces the value of an existing entry, or
// puts a new entry with a copy of `key` at the head of the bucket's chain.
void stringTableSet(StringTable *table, const char *key, void *value);

// Deletes the entry of `key` and returns its value; nullptr (and no change)
// when the key is absent.
void *stringTableRemove(StringTable *table, const char *key);

// Sets `cursor` on the first entry and returns it; nullptr (cursor at
// index -1) when the table is empty.
StringTableCursor *stringTableFirst(const StringTable *table, StringTableCursor *cursor);

// Moves `cursor` to the next entry and returns it; nullptr (cursor at
// index -1) when the iteration is over, and at once for a nullptr cursor or
// one that is already over.  The current entry must not be removed while
// iterating.
StringTableCursor *stringTableNext(const StringTable *table, StringTableCursor *cursor);

// The value (or key) of the cursor's entry; nullptr for a missing cursor or
// entry.
void *stringTableValue(const StringTableCursor *cursor);
const char *stringTableKey(const StringTableCursor *cursor);

#endif  // KQ_SUPPORT_STRING_TABLE_H_
