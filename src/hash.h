// A 32-bit string hash of the lookup2 kind: the state starts from the golden
// ratio 0x9e3779b9, the key is consumed in 12-byte blocks (bytes read as
// unsigned, little-endian into three 32-bit words) each followed by the
// mixing rounds, and the last partial block is added with the key's length
// before a final mix.
#ifndef KQ_SRC_HASH_H_
#define KQ_SRC_HASH_H_

#include <cstddef>
#include <cstdint>

// Hash of `length` bytes at `key`; `initval` is any 32-bit value (a previous
// hash, or 0).  The same bytes give the same value on every host.
uint32_t lookup2_hash(const void *key, size_t length, uint32_t initval);

#endif  // KQ_SRC_HASH_H_
