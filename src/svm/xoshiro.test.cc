#include "svm/xoshiro.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace quarvo;

// Reference outputs published with the generators: xoshiro256++ from the state (1, 2, 3, 4), and
// SplitMix64 started at 1234567.
TEST(xoshiro, matches_published_xoshiro256plusplus_outputs) {
    const uint64_t expected[] = {
        41943041ull,
        58720359ull,
        3588806011781223ull,
        3591011842654386ull,
        9228616714210784205ull,
        9973669472204895162ull,
        14011001112246962877ull,
        12406186145184390807ull,
        15849039046786891736ull,
        10450023813501588000ull,
    };
    Xoshiro256PlusPlus rng{1, 2, 3, 4};
    for (uint64_t value : expected) {
        EXPECT_EQ(rng.next(), value);
    }
}

TEST(xoshiro, seed_from_takes_the_first_four_splitmix64_outputs) {
    const uint64_t splitmix[] = {
        6457827717110365317ull, 3203168211198807973ull, 9817491932198370423ull,
        4593380528125082431ull, 16408922859458223821ull,
    };
    uint64_t state = 1234567;
    for (uint64_t value : splitmix) {
        EXPECT_EQ(splitmix64_next(state), value);
    }
    Xoshiro256PlusPlus rng;
    rng.seed_from(1234567);
    EXPECT_EQ(rng.s0, splitmix[0]);
    EXPECT_EQ(rng.s1, splitmix[1]);
    EXPECT_EQ(rng.s2, splitmix[2]);
    EXPECT_EQ(rng.s3, splitmix[3]);
}

TEST(xoshiro, uniform_is_the_top_53_bits_of_next) {
    Xoshiro256PlusPlus a{1, 2, 3, 4}, b{1, 2, 3, 4};
    for (int i = 0; i < 10; ++i) {
        const uint64_t raw = a.next();
        const double u = b.uniform();
        EXPECT_EQ(u, static_cast<double>(raw >> 11) / 9007199254740992.0);
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
        // The threshold 0.5 is the top bit of the raw output.
        EXPECT_EQ(u >= 0.5, (raw >> 63) == 1);
    }
}

// The helpers a shot that skips part of a run uses: a generator whose next step lands at a chosen point of
// the draw range, the threshold rule at both sides of that point, the coin at the boundary where
// uniform() >= 0.5 flips, and skipping n steps.
TEST(xoshiro, threshold_draws_and_skipped_steps_match_single_steps) {
    constexpr uint64_t kHalf = Xoshiro256PlusPlus::kTopRange / 2;
    for (uint64_t top : {uint64_t{0}, uint64_t{1}, kHalf - 1, kHalf, uint64_t{0x123456789abcd},
                         Xoshiro256PlusPlus::kTopRange - 1}) {
        const Xoshiro256PlusPlus g = Xoshiro256PlusPlus::with_next_top(top);
        Xoshiro256PlusPlus a = g, b = g, c = g, d = g;
        EXPECT_EQ(a.next() >> 11, top);
        EXPECT_TRUE(b.reaches(top));
        if (top + 1 < Xoshiro256PlusPlus::kTopRange) {
            EXPECT_FALSE(c.reaches(top + 1));
        }
        const bool coin = d.coin();
        Xoshiro256PlusPlus e = g;
        EXPECT_EQ(coin, e.uniform() >= 0.5) << top;
        EXPECT_TRUE(a == b && b == d);  // every draw takes one step
    }
    Xoshiro256PlusPlus stepped{1, 2, 3, 4}, skipped{1, 2, 3, 4};
    for (int i = 0; i < 37; ++i) {
        stepped.next();
    }
    skipped.advance(37);
    EXPECT_TRUE(stepped == skipped);
    skipped.advance(1);
    EXPECT_FALSE(stepped == skipped);
    EXPECT_TRUE(stepped != skipped);
}

TEST(xoshiro, entropy_seeding_fills_all_four_words) {
    Xoshiro256PlusPlus a, b;
    a.seed_from_entropy();
    b.seed_from_entropy();
    // 256 fresh random bits: a collision or an all-zero state would mean the device was not read.
    EXPECT_FALSE(a.s0 == b.s0 && a.s1 == b.s1 && a.s2 == b.s2 && a.s3 == b.s3);
    EXPECT_NE(a.s0 | a.s1 | a.s2 | a.s3, 0u);
}

// The jump is a polynomial in the generator's (linear) step: it commutes with next() and is linear over
// GF(2) in the state words, and it moves the state.
TEST(xoshiro, jump_is_a_linear_polynomial_in_the_step) {
    Xoshiro256PlusPlus a{1, 2, 3, 4}, b{1, 2, 3, 4};
    a.jump();
    a.next();
    b.next();
    b.jump();
    EXPECT_TRUE(a.s0 == b.s0 && a.s1 == b.s1 && a.s2 == b.s2 && a.s3 == b.s3);
    Xoshiro256PlusPlus x{5, 0, 7, 0}, y{0, 9, 0, 11}, sum{5, 9, 7, 11};
    x.jump();
    y.jump();
    sum.jump();
    EXPECT_EQ(sum.s0, x.s0 ^ y.s0);
    EXPECT_EQ(sum.s3, x.s3 ^ y.s3);
    Xoshiro256PlusPlus c{1, 2, 3, 4};
    c.jump();
    EXPECT_FALSE(c.s0 == 1 && c.s1 == 2 && c.s2 == 3 && c.s3 == 4);
}
