#include "support/md5.h"

#include <cstdio>
#include <cstring>

#include "support/mmap_window.h"

namespace {

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
        x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<uint32_t>(block[4 * i + 3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int k;
        switch (i / 16) {
            case 0: f = (b & c) | (~b & d); k = i; break;
            case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
            case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
            default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
        }
        uint32_t rotated = rotl(a + f + kSine[i] + x[k], kShift[i / 16][i % 4]);
        a = d;
        d = c;
        c = b;
        b = b + rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void md5Init(Md5Context *context) {
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->count[0] = context->count[1] = 0;
    memset(context->buffer, 0, sizeof context->buffer);
}

void md5Update(Md5Context *context, const void *bytes, size_t count) {
    const unsigned char *input = static_cast<const unsigned char *>(bytes);
    size_t used = (context->count[0] >> 3) & 63;

    uint64_t bits = (static_cast<uint64_t>(context->count[1]) << 32 | context->count[0]) +
                    (static_cast<uint64_t>(count) << 3);
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);

    if (used > 0) {
        size_t take = 64 - used;
        if (count < take) {
            memcpy(context->buffer + used, input, count);
            return;
        }
        memcpy(context->buffer + used, input, take);
        transform(context->state, context->buffer);
        input += take;
        count -= take;
    }
    for (; count >= 64; input += 64, count -= 64) transform(context->state, input);
    if (count > 0) memcpy(context->buffer, input, count);
}

void md5Final(unsigned char digest[kMd5DigestSize], Md5Context *context) {
    unsigned char length[8];
    for (int i = 0; i < 4; i++) {
        length[i] = static_cast<unsigned char>(context->count[0] >> (8 * i));
        length[4 + i] = static_cast<unsigned char>(context->count[1] >> (8 * i));
    }
    // Pad with one 1 bit and zeros up to 56 bytes modulo 64, then the length.
    static const unsigned char kPadding[64] = {0x80};
    size_t used = (context->count[0] >> 3) & 63;
    size_t pad = used < 56 ? 56 - used : 120 - used;
    md5Update(context, kPadding, pad);
    md5Update(context, length, 8);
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
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 15];
    }
    text[2 * kMd5DigestSize] = '\0';
}

int md5Fd(int fd, unsigned char digest[kMd5DigestSize], off_t length) {
    memset(digest, 0, kMd5DigestSize);
    Md5Context context;
    md5Init(&context);
    MappedWindow window;
    for (off_t offset = 0; offset < length; offset += kMapWindowSize) {
        if (window.map(fd, offset, mapWindowLength(offset, length), false) != 0) return -1;
        md5Update(&context, window.data(), window.size());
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
    char sized[32];
    snprintf(sized, sizeof sized, "%08lX ", size);
    memcpy(text, sized, 9);
    md5DigestHex(digest, text + 9);
}

int sizeMd5Digest(int fd, char text[kSizeMd5DigestSize], off_t length) {
    unsigned char digest[kMd5DigestSize];
    if (md5Fd(fd, digest, length) != 0) return -1;
    sizeMd5Text(static_cast<unsigned long>(length), digest, text);
    return 0;
}
