#pragma once

// The VM's random generator: xoshiro256++ seeded through SplitMix64. Plain data with out-of-line
// members, so the interpreter builds can hold and call it (svm/README.md).

#include <cstdint>

namespace quarvo {

struct Xoshiro256PlusPlus {
    uint64_t s0 = 0;  // generator words, in the published order
    uint64_t s1 = 0;
    uint64_t s2 = 0;
    uint64_t s3 = 0;

    // A step's top 53 bits lie in [0, kTopRange); uniform() is them times 2^-53.
    static constexpr uint64_t kTopRange = uint64_t{1} << 53;

    // Same words: the two generators give the same outputs from here on.
    bool operator==(const Xoshiro256PlusPlus &other) const;
    // One xoshiro256++ step.
    uint64_t next();
    // (next() >> 11) * 2^-53: an exact double in [0, 1).
    double uniform();
    // The threshold rule of a draw with two outcomes: one step, true when its top 53 bits are at least
    // `threshold` (uniform() >= threshold * 2^-53, exactly).
    bool reaches(uint64_t threshold);
    // A fair coin, the dormant random measurement's draw: reaches(kTopRange / 2), that is uniform() >= 0.5.
    bool coin();
    // `n` steps, their outputs dropped: the draws of a stretch of run that a shot skips.
    void advance(uint64_t n);
    // Words chosen so that the next step's top 53 bits are `top` (below kTopRange): the generator that makes
    // a draw come out at a chosen point of its range.
    static Xoshiro256PlusPlus with_next_top(uint64_t top);
    // The four words become the first four SplitMix64 outputs started at `seed`.
    void seed_from(uint64_t seed);
    // Eight 32-bit draws from "/dev/urandom" fill s3, s2, s1, s0 (high half first). Throws the
    // platform's random-device exception when the device cannot be opened or read.
    void seed_from_entropy();
    // Advances the generator by 2^128 steps (the published jump polynomial), giving a stream that does not
    // overlap the next 2^128 outputs of the current one.
    void jump();
};

// One SplitMix64 step: advances `state` and returns the mixed output.
uint64_t splitmix64_next(uint64_t &state);

}  // namespace quarvo
