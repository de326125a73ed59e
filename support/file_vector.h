// File records and the vector that holds them during a file comparison.
#ifndef KQ_SUPPORT_FILE_VECTOR_H_
#define KQ_SUPPORT_FILE_VECTOR_H_

#include <sys/stat.h>

#include <string>
#include <vector>

// One file taking part in a comparison: its status (as from stat(2), of
// which the size is used), an open descriptor or -1, and its names.  The
// first name is used for opening and for messages.
struct FileRecord {
    struct stat status {};
    int fd = -1;
    std::vector<std::string> names;
};

// A vector of pointers to records.  The vector owns its array, not the
// records.
struct FileVector {
    int count;
    int capacity;
    FileRecord **records;
};

// A new vector with count 0 and room for `capacity` records, owned by the
// caller and released with vectorFree.  Allocation failure ends the process.
FileVector *vectorNew(int capacity);

// Appends `record`.  Pushing beyond the capacity given at creation grows
// the array rather than writing past it.
void vectorPush(FileVector *vector, FileRecord *record);

// Removes the first slot holding `record`; later records move down by one.
// A record that is not in the vector leaves it unchanged.
void vectorRemove(FileVector *vector, FileRecord *record);

// Closes the descriptor of every record that has one (setting it to -1),
// then frees the array and the vector; the records themselves stay the
// caller's.  A nullptr vector is ignored.
void vectorFree(FileVector *vector);

#endif  // KQ_SUPPORT_FILE_VECTOR_H_
