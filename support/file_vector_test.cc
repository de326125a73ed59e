/*
 * Checks that FileVector keeps order through pushes and removals, grows past its initial capacity,
 * and closes descriptors on free only for records it still holds. The records live on the test's
 * stack or in a std::vector, because the vector never owns them.
 */
#include "support/file_vector.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace {

// Copies only the first count slots, the live part of the array.
std::vector<FileRecord *> Contents(const FileVector *vector) {
    return std::vector<FileRecord *>(vector->records, vector->records + vector->count);
}

TEST(FileVector, PushAndRemoveKeepOrder) {
    FileRecord a, b, c, d;
    FileVector *vector = vectorNew(4);
    EXPECT_EQ(vector->count, 0);
    // vectorNew zero-fills the whole capacity.
    for (int i = 0; i < 4; i++) EXPECT_EQ(vector->records[i], nullptr);
    for (FileRecord *r : {&a, &b, &c, &d}) vectorPush(vector, r);
    EXPECT_EQ(Contents(vector), (std::vector<FileRecord *>{&a, &b, &c, &d}));

    vectorRemove(vector, &b);
    EXPECT_EQ(Contents(vector), (std::vector<FileRecord *>{&a, &c, &d}));
    vectorRemove(vector, &d);
    EXPECT_EQ(Contents(vector), (std::vector<FileRecord *>{&a, &c}));
    FileRecord absent;
    // Removing a record not in the vector must change nothing.
    vectorRemove(vector, &absent);
    EXPECT_EQ(Contents(vector), (std::vector<FileRecord *>{&a, &c}));
    vectorRemove(vector, &a);
    vectorRemove(vector, &c);
    EXPECT_EQ(vector->count, 0);
    vectorFree(vector);
}

TEST(FileVector, PushBeyondTheCapacityGrows) {
    std::vector<FileRecord> records(10);
    // Starting from capacity 1, the first push that finds the array full grows it to 8, and the
    // ninth push grows it to 16.
    FileVector *vector = vectorNew(1);
    for (FileRecord &r : records) vectorPush(vector, &r);
    ASSERT_EQ(vector->count, 10);
    EXPECT_GE(vector->capacity, 10);
    for (int i = 0; i < 10; i++) EXPECT_EQ(vector->records[i], &records[i]);
    vectorFree(vector);

    // Capacity 0 must also grow on the first push.
    FileVector *empty = vectorNew(0);
    vectorPush(empty, &records[0]);
    EXPECT_EQ(Contents(empty), (std::vector<FileRecord *>{&records[0]}));
    vectorFree(empty);
}

TEST(FileVector, FreeClosesTheRecordsDescriptors) {
    FileRecord open_record, closed_record, removed_record;
    open_record.fd = open("/dev/null", O_RDONLY);
    removed_record.fd = open("/dev/null", O_RDONLY);
    int kept = removed_record.fd;
    FileVector *vector = vectorNew(3);
    for (FileRecord *r : {&open_record, &closed_record, &removed_record}) vectorPush(vector, r);
    // After removal the vector no longer holds removed_record, so its descriptor must survive
    // vectorFree.
    vectorRemove(vector, &removed_record);
    int fd = open_record.fd;
    vectorFree(vector);
    EXPECT_EQ(open_record.fd, -1);
    // The old descriptor number no longer refers to an open file.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // A record already at -1 is skipped and keeps -1.
    EXPECT_EQ(closed_record.fd, -1);
    EXPECT_NE(fcntl(kept, F_GETFD), -1) << "a removed record is no longer the vector's";
    close(kept);
}

}  // namespace
