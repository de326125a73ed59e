/*
 * Computes the lookup2 string hash. Each full 12-byte block is added as three little-endian words
 * into a, b and c and scrambled by mix(). The remaining 0 to 11 bytes and the total length go in
 * before one last mix, and c is returned. Words are built byte by byte, so the result does not
 * depend on host byte order or alignment.
 */
#include "src/hash.h"

namespace {

inline void mix(uint32_t &a, uint32_t &b, uint32_t &c) {
    a -= b; a -= c; a ^= (c >> 13);
    b -= c; b -= a; b ^= (a << 8);
    c -= a; c -= b; c ^= (b >> 13);
    a -= b; a -= c; a ^= (c >> 12);
    b -= c; b -= a; b ^= (a << 16);
    c -= a; c -= b; c ^= (b >> 5);
    a -= b; a -= c; a ^= (c >> 3);
    b -= c; b -= a; b ^= (a << 10);
    c -= a; c -= b; c ^= (b >> 15);
}

inline uint32_t word(const unsigned char *k) {
    return k[0] | (uint32_t{k[1]} << 8) | (uint32_t{k[2]} << 16) | (uint32_t{k[3]} << 24);
}

}  // namespace

uint32_t lookup2_hash(const void *key, size_t length, uint32_t initval) {
    const unsigned char *k = static_cast<const unsigned char *>(key);
    uint32_t a = 0x9e3779b9;
    uint32_t b = 0x9e3779b9;
    uint32_t c = initval;
    size_t len = length;
    while (len >= 12) {
        a += word(k);
        b += word(k + 4);
        c += word(k + 8);
        mix(a, b, c);
        k += 12;
        len -= 12;
    }
    // The length enters the low byte of c; the tail fills the rest.
    c += static_cast<uint32_t>(length);
    // Each case falls through to the ones below it. For a 6-byte tail, bytes 5 and 4 go into b and
    // bytes 3..0 into a. Bytes 8..10 enter c at shifts of 8 and up.
    switch (len) {
        case 11: c += uint32_t{k[10]} << 24; [[fallthrough]];
        case 10: c += uint32_t{k[9]} << 16; [[fallthrough]];
        case 9: c += uint32_t{k[8]} << 8; [[fallthrough]];
        case 8: b += uint32_t{k[7]} << 24; [[fallthrough]];
        case 7: b += uint32_t{k[6]} << 16; [[fallthrough]];
        case 6: b += uint32_t{k[5]} << 8; [[fallthrough]];
        case 5: b += k[4]; [[fallthrough]];
        case 4: a += uint32_t{k[3]} << 24; [[fallthrough]];
        case 3: a += uint32_t{k[2]} << 16; [[fallthrough]];
        case 2: a += uint32_t{k[1]} << 8; [[fallthrough]];
        case 1: a += k[0]; break;
        default: break;
    }
    mix(a, b, c);
    return c;
}
