/*
 * Tests that the arena sizes its buffers from the qubit count, that each slot view writes only its
 * own words, and that commutation counts anticommuting qubits across word boundaries while
 * ignoring signs.
 */
#include "hir/pauli_mask.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarvo {
namespace {

TEST(PauliMaskArena, SizesFromQubitCount) {
    struct Case {
        uint32_t num_qubits;
        uint64_t capacity;
        uint32_t num_words;
    };
    // (65 + 63) / 64 = 2 words. Zero qubits still yields 3 usable zero-width slots, and zero
    // capacity leaves every buffer empty.
    const std::vector<Case> cases = {{0, 3, 0}, {1, 2, 1}, {64, 1, 1}, {65, 4, 2}, {65536, 2, 1024}, {5, 0, 1}};
    for (const Case &c : cases) {
        PauliMaskArena arena(c.num_qubits, c.capacity);
        EXPECT_EQ(arena.num_words, c.num_words) << c.num_qubits;
        EXPECT_EQ(arena.capacity(), c.capacity) << c.num_qubits;
        EXPECT_EQ(arena.x_words.size(), c.capacity * c.num_words);
        EXPECT_EQ(arena.z_words.size(), c.capacity * c.num_words);
        for (uint64_t s = 0; s < c.capacity; ++s) {
            EXPECT_TRUE(is_identity(arena.at(s)));
            EXPECT_EQ(*arena.at(s).sign, 0);
        }
    }
    PauliMaskArena empty;
    EXPECT_EQ(empty.num_words, 0u);
    EXPECT_EQ(empty.capacity(), 0u);
}

TEST(PauliMaskArena, ViewsAddressTheirOwnSlot) {
    PauliMaskArena arena(70, 3);
    PauliMaskView v = arena.at(1);
    // Qubit 70 is word 1, bit 6. Slot 1 of a two-word arena starts at word 2, so the write lands
    // in x_words[3].
    v.x[1] = 1ull << 6;  // X on qubit 70
    v.z[1] = 1ull << 6;  // ... so Y70
    *v.sign = 1;
    EXPECT_EQ(arena.x_words[3], 1ull << 6);
    EXPECT_EQ(arena.z_words[3], 1ull << 6);
    EXPECT_EQ(arena.signs[1], 1);
    EXPECT_TRUE(is_identity(arena.at(0)));
    EXPECT_TRUE(is_identity(arena.at(2)));
    const PauliMaskArena &c = arena;
    ConstPauliMaskView cv = c.at(1);
    EXPECT_TRUE(cv.x_bit(70));
    EXPECT_TRUE(cv.z_bit(70));
    EXPECT_FALSE(cv.x_bit(69));

    // The copy owns new vectors, so writing through its view leaves the source untouched.
    PauliMaskArena copy = arena;  // copies the words, not the views
    copy.at(1).x[1] = 0;
    EXPECT_EQ(arena.x_words[3], 1ull << 6);
}

TEST(PauliMask, Commutation) {
    // Each case: Pauli letters per qubit of two masks over 66 qubits (positions 0, 1 and 65).
    struct Case {
        const char *a;
        const char *b;
        bool commute;
    };
    // In "YZX" against "XZY", qubits 0 and 65 anticommute and qubit 1 commutes; two anticommuting
    // qubits make the masks commute.
    const std::vector<Case> cases = {
        {"XII", "ZII", false}, {"XII", "XII", true}, {"XZI", "ZXI", true}, {"YII", "ZII", false},
        {"IIX", "IIY", false}, {"XIX", "ZIZ", true}, {"III", "YYY", true}, {"YZX", "XZY", true},
    };
    // Qubit 65 is word 1, bit 1, so every case spans both words.
    const size_t qubits[3] = {0, 1, 65};
    for (const Case &c : cases) {
        PauliMaskArena arena(66, 2);
        for (int k = 0; k < 3; ++k) {
            for (int m = 0; m < 2; ++m) {
                const char p = (m == 0 ? c.a : c.b)[k];
                PauliMaskView v = arena.at(m);
                const uint64_t bit = 1ull << (qubits[k] & 63);
                if (p == 'X' || p == 'Y') v.x[qubits[k] >> 6] |= bit;
                if (p == 'Z' || p == 'Y') v.z[qubits[k] >> 6] |= bit;
            }
        }
        *arena.at(0).sign = 1;  // signs never matter
        EXPECT_EQ(commutes(arena.at(0), arena.at(1)), c.commute) << c.a << " " << c.b;
    }
    // Zero-width masks run no loop iterations, so both predicates return true.
    PauliMaskArena none(0, 2);
    EXPECT_TRUE(commutes(none.at(0), none.at(1)));
    EXPECT_TRUE(is_identity(none.at(0)));
}

}  // namespace
}  // namespace quarvo
