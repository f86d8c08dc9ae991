/*
 * Steps xoshiro256++ and builds its draws, seeding and jump on that one step. Each uniform,
 * reaches or coin call uses exactly one step, and advance(n) is n steps.
 */
#include "svm/xoshiro.h"

#include <random>

namespace quarvo {

namespace {

// Called only with shifts of 23, 45 and 41, all within 1..63, where both shifts are defined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

uint64_t Xoshiro256PlusPlus::next() {
    const uint64_t result = rotl(s0 + s3, 23) + s0;
    const uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl(s3, 45);
    return result;
}

bool Xoshiro256PlusPlus::operator==(const Xoshiro256PlusPlus &other) const {
    return s0 == other.s0 && s1 == other.s1 && s2 == other.s2 && s3 == other.s3;
}

double Xoshiro256PlusPlus::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

bool Xoshiro256PlusPlus::reaches(uint64_t threshold) { return (next() >> 11) >= threshold; }

bool Xoshiro256PlusPlus::coin() { return reaches(kTopRange / 2); }

void Xoshiro256PlusPlus::advance(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        next();
    }
}

Xoshiro256PlusPlus Xoshiro256PlusPlus::with_next_top(uint64_t top) {
    // With s0 = 0 the next output is rotl(s3, 23): s3 is chosen so that it is top << 11.
    const uint64_t out = top << 11;
    // Rotations by 41 and 23 add up to 64, so rotl(rotl(out, 41), 23) gives back out, which is the
    // next output when s0 = 0.
    return Xoshiro256PlusPlus{0, 1, 1, rotl(out, 41)};
}

uint64_t splitmix64_next(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void Xoshiro256PlusPlus::seed_from(uint64_t seed) {
    s0 = splitmix64_next(seed);
    s1 = splitmix64_next(seed);
    s2 = splitmix64_next(seed);
    s3 = splitmix64_next(seed);
}

// For each set bit of the 256-bit jump polynomial, the current words are XORed into the
// accumulator before the generator steps. After all 256 steps the accumulator replaces the state.
void Xoshiro256PlusPlus::jump() {
    static constexpr uint64_t kJump[] = {0x180ec6d33cfd0aba, 0xd5a61266f0c9392c, 0xa9582618e03fc9aa,
                                         0x39abdc4529b1661c};
    uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
    for (uint64_t word : kJump) {
        for (int b = 0; b < 64; ++b) {
            if ((word >> b) & 1) {
                t0 ^= s0;
                t1 ^= s1;
                t2 ^= s2;
                t3 ^= s3;
            }
            next();
        }
    }
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
}

void Xoshiro256PlusPlus::seed_from_entropy() {
    std::random_device device("/dev/urandom");
    uint64_t d[8];
    for (uint64_t &word : d) {
        // Each draw is cut to 32 bits and the draws are paired high half first, so eight draws
        // fill all 256 bits.
        word = static_cast<uint32_t>(device());
    }
    s3 = (d[0] << 32) | d[1];
    s2 = (d[2] << 32) | d[3];
    s1 = (d[4] << 32) | d[5];
    s0 = (d[6] << 32) | d[7];
}

}  // namespace quarvo
