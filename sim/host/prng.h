// Deterministic pseudo-random numbers for generated trees (internal).
#ifndef KQ_SIM_HOST_PRNG_H_
#define KQ_SIM_HOST_PRNG_H_

#include <cstddef>
#include <cstdint>

namespace kqsim {

// splitmix64: a small generator whose whole state is one 64-bit word.
class Rng {
 public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Uniform in [0, n); n > 0.
    uint64_t below(uint64_t n) { return next() % n; }
    // Fills `n` bytes at `p`.
    void fill(unsigned char *p, size_t n) {
        while (n >= 8) {
            uint64_t v = next();
            for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
            p += 8;
            n -= 8;
        }
        uint64_t v = next();
        for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
    }

 private:
    uint64_t state_;
};

// Combines values into one seed.
inline uint64_t mix_seed(uint64_t a, uint64_t b, uint64_t c = 0) {
    Rng r(a ^ 0x6a09e667f3bcc909ULL);
    uint64_t h = r.next() ^ b;
    Rng s(h);
    h = s.next() ^ c;
    Rng t(h);
    return t.next();
}

}  // namespace kqsim

#endif  // KQ_SIM_HOST_PRNG_H_
