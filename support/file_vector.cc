/*
 * Holds FileRecord pointers in a heap array that grows by doubling and stays packed and in
 * insertion order after removals. Freeing it closes the descriptors of records still held but
 * leaves the records themselves alone.
 */
#include "support/file_vector.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/alloc.h"

FileVector *vectorNew(int capacity) {
    if (capacity < 0) capacity = 0;
    FileVector *vector = static_cast<FileVector *>(xmalloc(sizeof(FileVector)));
    vector->count = 0;
    vector->capacity = capacity;
    vector->records = static_cast<FileRecord **>(
        xmalloc(static_cast<size_t>(capacity) * sizeof(FileRecord *)));
    // Zero-filling makes unused slots read as nullptr.
    memset(vector->records, 0, static_cast<size_t>(capacity) * sizeof(FileRecord *));
    return vector;
}

void vectorPush(FileVector *vector, FileRecord *record) {
    if (vector->count >= vector->capacity) {
        // Below 4 the capacity jumps to 8, so 0 or 1 become 8; from 4 on it doubles, 4 to 8 to 16.
        int capacity = vector->capacity < 4 ? 8 : vector->capacity * 2;
        vector->records = static_cast<FileRecord **>(
            xrealloc(vector->records, static_cast<size_t>(capacity) * sizeof(FileRecord *)));
        vector->capacity = capacity;
    }
    vector->records[vector->count++] = record;
}

void vectorRemove(FileVector *vector, FileRecord *record) {
    for (int i = 0; i < vector->count; i++) {
        if (vector->records[i] != record) continue;
        // Moves count-i-1 pointers down one slot; removing the last record moves none.
        memmove(&vector->records[i], &vector->records[i + 1],
                static_cast<size_t>(vector->count - i - 1) * sizeof(FileRecord *));
        vector->count--;
        // Clears the vacated slot so it reads nullptr again.
        vector->records[vector->count] = nullptr;
        return;
    }
}

void vectorFree(FileVector *vector) {
    if (vector == nullptr) return;
    for (int i = 0; i < vector->count; i++) {
        FileRecord *record = vector->records[i];
        if (record != nullptr && record->fd != -1) {
            close(record->fd);
            record->fd = -1;
        }
    }
    free(vector->records);
    free(vector);
}
