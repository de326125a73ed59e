// MD5 message digest (RFC 1321) over a byte stream and over file contents,
// and the two text forms of a file's digest.
#ifndef KQ_SUPPORT_MD5_H_
#define KQ_SUPPORT_MD5_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Bytes of a digest; bytes of the MD5 text and of the size-and-MD5 digest
// buffers, terminator included.
constexpr size_t kMd5DigestSize = 16;
constexpr size_t kMd5HexSize = 33;
constexpr size_t kSizeMd5DigestSize = 42;

struct Md5Context {
    uint32_t state[4];      // A, B, C, D
    uint32_t count[2];      // message length in bits, low word first
    unsigned char buffer[64];  // bytes of the block being filled
};

// Starts a digest.
void md5Init(Md5Context *context);

// Adds `count` bytes at `bytes` (any alignment) to the digest.
void md5Update(Md5Context *context, const void *bytes, size_t count);

// Pads, appends the bit length and writes the 16-byte digest.  The context
// is cleared afterwards and must be started again with md5Init.
void md5Final(unsigned char digest[kMd5DigestSize], Md5Context *context);

// Writes the 16 digest bytes as 32 lowercase hexadecimal digits and a
// terminator into `text` (kMd5HexSize bytes).
void md5DigestHex(const unsigned char digest[kMd5DigestSize], char text[kMd5HexSize]);

// Digest of the first `length` bytes of the open file `fd`, read through
// memory-mapped windows.  A length of 0 or less digests empty input.
// Returns 0, or -1 (digest cleared) when a window cannot be mapped,
// including when the file is shorter than `length`.
int md5Fd(int fd, unsigned char digest[kMd5DigestSize], off_t length);

// md5Fd, then the MD5 text into `text` (kMd5HexSize bytes).  0 or -1.
int md5Hex(int fd, char text[kMd5HexSize], off_t length);

// md5Fd, then the size-and-MD5 digest into `text` (kSizeMd5DigestSize
// bytes): see sizeMd5Text.  0 or -1.
int sizeMd5Digest(int fd, char text[kSizeMd5DigestSize], off_t length);

// The size-and-MD5 digest text: `size` as "%08lX " followed by the MD5 text
// starting at the tenth character.  Below 4 GiB that is 8 size digits, a
// space and 32 digest digits.  A size of 4 GiB or more has more than 8
// digits; the MD5 text still starts at the tenth character, so only the
// first 9 size digits remain and no space separates them from the digest.
// Always 41 characters and a terminator.
void sizeMd5Text(unsigned long size, const unsigned char digest[kMd5DigestSize],
                 char text[kSizeMd5DigestSize]);

#endif  // KQ_SUPPORT_MD5_H_
