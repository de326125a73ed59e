/*
 * Computes MD5 digests of byte streams and of the leading bytes of open files, and formats them as
 * hex text or as a size-prefixed text. md5Init, md5Update and md5Final must be called in that
 * order on one Md5Context. md5Update keeps a partly filled 64-byte block in the context and hands
 * whole blocks to transform, which folds them into the four-word state. md5Fd feeds successive
 * memory-mapped windows of a file through the same three calls. md5Hex and sizeMd5Digest then
 * format its result with md5DigestHex and sizeMd5Text.
 */
#include "support/md5.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "support/mmap_window.h"

namespace {

// The four auxiliary functions of RFC 1321 in forms with fewer operations
// on the newest word b.  F picks c or d by the bits of b; G picks b or c by
// the bits of d, and as its two terms share no bit they may be added rather
// than or-ed, so that c & ~d is added before b is known.
inline uint32_t funcF(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t funcG(uint32_t b, uint32_t c, uint32_t d) { return (b & d) + (c & ~d); }
inline uint32_t funcH(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t funcI(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

// One step of a round: a = b + ((a + f(b, c, d) + x + t) <<< s).
#define MD5_STEP(f, a, b, c, d, x, s, t) (a) = (b) + std::rotl((a) + (x) + (t) + f((b), (c), (d)), (s))

// The little-endian 32-bit word at `p`, which need not be aligned.
inline uint32_t loadWord(const unsigned char *p) {
    uint32_t w;
    // memcpy avoids an unaligned load, since md5Update passes the caller's pointers at any offset;
    // on a big-endian host the bytes are then swapped because MD5 reads its words little-endian.
    memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return w;
}

// Adds `blocks` consecutive 64-byte blocks at `data` to `state`.  The
// additive constants are floor(abs(sin(i + 1)) * 2^32) for step i.
void transform(uint32_t state[4], const unsigned char *data, size_t blocks) {
    // The state stays in locals across all the blocks and is stored back only once, at the end.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; blocks > 0; blocks--, data += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; i++) x[i] = loadWord(data + 4 * i);
        // The words from before the 64 steps are kept so that each block's result is added onto
        // them rather than replacing them.
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // Each round applies one function in 16 steps, and the argument order rotates so the steps
        // update a, d, c, b in turn; the message word order and shift amounts follow RFC 1321.
        MD5_STEP(funcF, a, b, c, d, x[0], 7, 0xd76aa478);
        MD5_STEP(funcF, d, a, b, c, x[1], 12, 0xe8c7b756);
        MD5_STEP(funcF, c, d, a, b, x[2], 17, 0x242070db);
        MD5_STEP(funcF, b, c, d, a, x[3], 22, 0xc1bdceee);
        MD5_STEP(funcF, a, b, c, d, x[4], 7, 0xf57c0faf);
        MD5_STEP(funcF, d, a, b, c, x[5], 12, 0x4787c62a);
        MD5_STEP(funcF, c, d, a, b, x[6], 17, 0xa8304613);
        MD5_STEP(funcF, b, c, d, a, x[7], 22, 0xfd469501);
        MD5_STEP(funcF, a, b, c, d, x[8], 7, 0x698098d8);
        MD5_STEP(funcF, d, a, b, c, x[9], 12, 0x8b44f7af);
        MD5_STEP(funcF, c, d, a, b, x[10], 17, 0xffff5bb1);
        MD5_STEP(funcF, b, c, d, a, x[11], 22, 0x895cd7be);
        MD5_STEP(funcF, a, b, c, d, x[12], 7, 0x6b901122);
        MD5_STEP(funcF, d, a, b, c, x[13], 12, 0xfd987193);
        MD5_STEP(funcF, c, d, a, b, x[14], 17, 0xa679438e);
        MD5_STEP(funcF, b, c, d, a, x[15], 22, 0x49b40821);

        MD5_STEP(funcG, a, b, c, d, x[1], 5, 0xf61e2562);
        MD5_STEP(funcG, d, a, b, c, x[6], 9, 0xc040b340);
        MD5_STEP(funcG, c, d, a, b, x[11], 14, 0x265e5a51);
        MD5_STEP(funcG, b, c, d, a, x[0], 20, 0xe9b6c7aa);
        MD5_STEP(funcG, a, b, c, d, x[5], 5, 0xd62f105d);
        MD5_STEP(funcG, d, a, b, c, x[10], 9, 0x02441453);
        MD5_STEP(funcG, c, d, a, b, x[15], 14, 0xd8a1e681);
        MD5_STEP(funcG, b, c, d, a, x[4], 20, 0xe7d3fbc8);
        MD5_STEP(funcG, a, b, c, d, x[9], 5, 0x21e1cde6);
        MD5_STEP(funcG, d, a, b, c, x[14], 9, 0xc33707d6);
        MD5_STEP(funcG, c, d, a, b, x[3], 14, 0xf4d50d87);
        MD5_STEP(funcG, b, c, d, a, x[8], 20, 0x455a14ed);
        MD5_STEP(funcG, a, b, c, d, x[13], 5, 0xa9e3e905);
        MD5_STEP(funcG, d, a, b, c, x[2], 9, 0xfcefa3f8);
        MD5_STEP(funcG, c, d, a, b, x[7], 14, 0x676f02d9);
        MD5_STEP(funcG, b, c, d, a, x[12], 20, 0x8d2a4c8a);

        MD5_STEP(funcH, a, b, c, d, x[5], 4, 0xfffa3942);
        MD5_STEP(funcH, d, a, b, c, x[8], 11, 0x8771f681);
        MD5_STEP(funcH, c, d, a, b, x[11], 16, 0x6d9d6122);
        MD5_STEP(funcH, b, c, d, a, x[14], 23, 0xfde5380c);
        MD5_STEP(funcH, a, b, c, d, x[1], 4, 0xa4beea44);
        MD5_STEP(funcH, d, a, b, c, x[4], 11, 0x4bdecfa9);
        MD5_STEP(funcH, c, d, a, b, x[7], 16, 0xf6bb4b60);
        MD5_STEP(funcH, b, c, d, a, x[10], 23, 0xbebfbc70);
        MD5_STEP(funcH, a, b, c, d, x[13], 4, 0x289b7ec6);
        MD5_STEP(funcH, d, a, b, c, x[0], 11, 0xeaa127fa);
        MD5_STEP(funcH, c, d, a, b, x[3], 16, 0xd4ef3085);
        MD5_STEP(funcH, b, c, d, a, x[6], 23, 0x04881d05);
        MD5_STEP(funcH, a, b, c, d, x[9], 4, 0xd9d4d039);
        MD5_STEP(funcH, d, a, b, c, x[12], 11, 0xe6db99e5);
        MD5_STEP(funcH, c, d, a, b, x[15], 16, 0x1fa27cf8);
        MD5_STEP(funcH, b, c, d, a, x[2], 23, 0xc4ac5665);

        MD5_STEP(funcI, a, b, c, d, x[0], 6, 0xf4292244);
        MD5_STEP(funcI, d, a, b, c, x[7], 10, 0x432aff97);
        MD5_STEP(funcI, c, d, a, b, x[14], 15, 0xab9423a7);
        MD5_STEP(funcI, b, c, d, a, x[5], 21, 0xfc93a039);
        MD5_STEP(funcI, a, b, c, d, x[12], 6, 0x655b59c3);
        MD5_STEP(funcI, d, a, b, c, x[3], 10, 0x8f0ccc92);
        MD5_STEP(funcI, c, d, a, b, x[10], 15, 0xffeff47d);
        MD5_STEP(funcI, b, c, d, a, x[1], 21, 0x85845dd1);
        MD5_STEP(funcI, a, b, c, d, x[8], 6, 0x6fa87e4f);
        MD5_STEP(funcI, d, a, b, c, x[15], 10, 0xfe2ce6e0);
        MD5_STEP(funcI, c, d, a, b, x[6], 15, 0xa3014314);
        MD5_STEP(funcI, b, c, d, a, x[13], 21, 0x4e0811a1);
        MD5_STEP(funcI, a, b, c, d, x[4], 6, 0xf7537e82);
        MD5_STEP(funcI, d, a, b, c, x[11], 10, 0xbd3af235);
        MD5_STEP(funcI, c, d, a, b, x[2], 15, 0x2ad7d2bb);
        MD5_STEP(funcI, b, c, d, a, x[9], 21, 0xeb86d391);

        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef MD5_STEP

}  // namespace

void md5Init(Md5Context *context) {
    // The four initial chaining words given by RFC 1321.
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    // count holds the length in bits, so a fresh context has 0 bytes buffered.
    context->count[0] = context->count[1] = 0;
    memset(context->buffer, 0, sizeof context->buffer);
}

void md5Update(Md5Context *context, const void *bytes, size_t count) {
    const unsigned char *input = static_cast<const unsigned char *>(bytes);
    // Bytes already waiting in buffer, read from the bit count before it grows: >> 3 turns bits
    // into bytes and & 63 gives the position within the block, so after 70 bytes the count is 560
    // bits and used is 6.
    size_t used = (context->count[0] >> 3) & 63;

    // The bit count carries across both 32-bit words and wraps modulo 2^64 bits.
    uint64_t bits = (static_cast<uint64_t>(context->count[1]) << 32 | context->count[0]) +
                    (static_cast<uint64_t>(count) << 3);
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);

    // A partly filled buffer is topped up first: with used 6 and count 100, 58 bytes complete the
    // block, that block is digested, and 42 bytes remain.
    if (used > 0) {
        size_t take = 64 - used;
        // Too few bytes to complete the block are only appended, and no transform runs.
        if (count < take) {
            memcpy(context->buffer + used, input, count);
            return;
        }
        memcpy(context->buffer + used, input, take);
        transform(context->state, context->buffer, 1);
        input += take;
        count -= take;
    }
    // Whole blocks are digested where the caller keeps them.
    size_t whole = count / 64;
    if (whole > 0) transform(context->state, input, whole);
    input += 64 * whole;
    count -= 64 * whole;
    // The leftover is under 64 bytes and starts at buffer offset 0, because any block that was
    // buffered earlier has just been completed.
    if (count > 0) memcpy(context->buffer, input, count);
}

void md5Final(unsigned char digest[kMd5DigestSize], Md5Context *context) {
    // The length is captured before padding, because the padding calls to md5Update add to count.
    unsigned char length[8];
    for (int i = 0; i < 4; i++) {
        length[i] = static_cast<unsigned char>(context->count[0] >> (8 * i));
        length[4 + i] = static_cast<unsigned char>(context->count[1] >> (8 * i));
    }
    // Pad with one 1 bit and zeros up to 56 bytes modulo 64, then the length.
    static const unsigned char kPadding[64] = {0x80};
    size_t used = (context->count[0] >> 3) & 63;
    // pad brings used to 56 so that the 8 length bytes end a block: used 55 gives pad 1 and a
    // single block, while used 56 gives pad 64 and one further block; pad is never more than 64,
    // the size of kPadding.
    size_t pad = used < 56 ? 56 - used : 120 - used;
    md5Update(context, kPadding, pad);
    md5Update(context, length, 8);
    // After the length is added the buffer is empty, so state is the digest; each word is written
    // low byte first.
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++) {
            digest[4 * i + j] = static_cast<unsigned char>(context->state[i] >> (8 * j));
        }
    }
    memset(context, 0, sizeof *context);
}

void md5DigestHex(const unsigned char digest[kMd5DigestSize], char text[kMd5HexSize]) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < kMd5DigestSize; i++) {
        // High nibble first, so the byte 0xab becomes "ab".
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    text[2 * kMd5DigestSize] = '\0';
}

int md5Fd(int fd, unsigned char digest[kMd5DigestSize], off_t length) {
    // Cleared first so that a failing call leaves a digest of zeros rather than stale bytes.
    memset(digest, 0, kMd5DigestSize);
    Md5Context context;
    md5Init(&context);
    MappedWindow window;
    // Windows start at multiples of kMapWindowSize; a length of zero or less skips the loop and
    // yields the digest of empty input.
    for (off_t offset = 0; offset < length; offset += kMapWindowSize) {
        // A window the file cannot fully cover fails here, so a file shorter than length returns
        // -1 without reaching md5Final.
        if (window.map(fd, offset, mapWindowLength(offset, length), false) != 0) return -1;
        md5Update(&context, window.data(), window.size());
        // Unmapping each window before mapping the next keeps at most one window mapped at a time.
        window.unmap();
    }
    md5Final(digest, &context);
    return 0;
}

int md5Hex(int fd, char text[kMd5HexSize], off_t length) {
    unsigned char digest[kMd5DigestSize];
    if (md5Fd(fd, digest, length) != 0) return -1;
    md5DigestHex(digest, text);
    return 0;
}

void sizeMd5Text(unsigned long size, const unsigned char digest[kMd5DigestSize],
                 char text[kSizeMd5DigestSize]) {
    // Wide enough for "%08lX " of any 64-bit unsigned long: 16 digits, a space and a terminator.
    char sized[32];
    snprintf(sized, sizeof sized, "%08lX ", size);
    // Exactly 9 characters are kept, which below 4 GiB are 8 digits and the space; for 0x100000000
    // the text "100000000 " loses its space.
    memcpy(text, sized, 9);
    // The 32 hex digits and the terminator fill the remaining 33 bytes of the 42-byte buffer.
    md5DigestHex(digest, text + 9);
}

int sizeMd5Digest(int fd, char text[kSizeMd5DigestSize], off_t length) {
    unsigned char digest[kMd5DigestSize];
    if (md5Fd(fd, digest, length) != 0) return -1;
    sizeMd5Text(static_cast<unsigned long>(length), digest, text);
    return 0;
}
