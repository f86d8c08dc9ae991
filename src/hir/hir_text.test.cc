/*
 * Table tests for the text forms. format_pauli_mask is tested on signed identities, a zero-qubit
 * mask, Y factors and masks spanning two or three 64-bit words. format_hir_op is tested on every
 * operation type, both flags, a large index, alpha printing, an unknown type and a missing mask.
 */
#include "hir/hir_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quarvo {
namespace {

TEST(FormatPauliMask, Texts) {
    struct Case {
        uint32_t num_qubits;
        std::vector<uint32_t> x;  // qubits with the x bit
        std::vector<uint32_t> z;  // qubits with the z bit
        uint8_t sign;
        std::string text;
    };
    // The 71-qubit case needs two words and puts qubit 70 at bit 6 of word 1. The 130-qubit case
    // puts 63 and 64 on either side of a word boundary, and 129 at bit 1 of word 2.
    const std::vector<Case> cases = {
        {3, {}, {}, 0, "+I"},
        {3, {}, {}, 1, "-I"},
        {0, {}, {}, 1, "-I"},
        {6, {0, 3}, {3, 5}, 0, "+X0*Y3*Z5"},
        {6, {0, 3}, {3, 5}, 1, "-X0*Y3*Z5"},
        {71, {70}, {70}, 0, "+Y70"},
        {130, {1, 64, 129}, {63, 129}, 1, "-X1*Z63*X64*Y129"},
    };
    for (const Case &c : cases) {
        PauliMaskArena arena(c.num_qubits, 1);
        PauliMaskView v = arena.at(0);
        // Qubit q sets bit q % 64 of word q / 64, the layout that the formatter reverses with w *
        // 64 + b.
        for (uint32_t q : c.x) v.x[q / 64] |= 1ull << (q % 64);
        for (uint32_t q : c.z) v.z[q / 64] |= 1ull << (q % 64);
        *v.sign = c.sign;
        EXPECT_EQ(format_pauli_mask(v), c.text);
    }
}

TEST(FormatHirOp, EveryOperationType) {
    PauliMaskArena arena(3, 1);
    PauliMaskView mask = arena.at(0);
    // Qubit 0 has x only (X), qubit 1 has both bits (Y), and qubit 2 has z only (Z).
    mask.x[0] = 0b011;
    mask.z[0] = 0b110;
    *mask.sign = 1;  // -X0*Y1*Z2

    struct Case {
        OpType type;
        uint8_t flags;
        uint32_t index;
        uint32_t aux;
        std::optional<double> alpha;
        std::string text;
    };
    // 4000000000 is above the signed 32-bit range but fits uint32_t, so it must print unsigned.
    // The alpha cases check the default six-digit rounding, the exponent form and a negative
    // angle. Type 9 has no name and gives empty text.
    const std::vector<Case> cases = {
        {OpType::T_GATE, 0, 0, 0, {}, "T -X0*Y1*Z2"},
        {OpType::T_GATE, kOpFlagDagger, 0, 0, {}, "T_DAG -X0*Y1*Z2"},
        {OpType::MEASURE, 0, 7, 0, {}, "MEASURE -X0*Y1*Z2 -> rec[7]"},
        {OpType::MEASURE, kOpFlagHidden, 4000000000u, 0, {}, "MEASURE -X0*Y1*Z2 -> rec[4000000000] (hidden)"},
        {OpType::CONDITIONAL_PAULI, 0, 3, 0, {}, "IF rec[3] THEN -X0*Y1*Z2"},
        {OpType::NOISE, 0, 12, 0, {}, "NOISE site=12"},
        {OpType::READOUT_NOISE, 0, 2, 0, {}, "READOUT_NOISE entry=2"},
        {OpType::PHASE_ROTATION, 0, 0, 0, 0.7071067811865476, "PHASE_ROTATION -X0*Y1*Z2 alpha=0.707107"},
        {OpType::PHASE_ROTATION, 0, 0, 0, 1e-7, "PHASE_ROTATION -X0*Y1*Z2 alpha=1e-07"},
        {OpType::PHASE_ROTATION, 0, 0, 0, -0.25, "PHASE_ROTATION -X0*Y1*Z2 alpha=-0.25"},
        {OpType::DETECTOR, 0, 5, 0, {}, "DETECTOR target_list=5"},
        {OpType::OBSERVABLE, 0, 2, 9, {}, "OBSERVABLE index=2 target_list=9"},
        {OpType::EXP_VAL, 0, 1, 0, {}, "EXP_VAL -X0*Y1*Z2 -> exp[1]"},
        {static_cast<OpType>(9), 0, 1, 0, {}, ""},
    };
    for (const Case &c : cases) {
        HeisenbergOp op;
        op.op_type = c.type;
        op.flags = c.flags;
        op.mask_idx = 0;
        // alpha overlays index and aux, so each case sets either the angle or the two words, never
        // both.
        if (c.alpha) {
            op.alpha = *c.alpha;
        } else {
            op.index = c.index;
            op.aux = c.aux;
        }
        EXPECT_EQ(format_hir_op(op, mask), c.text) << c.text;
    }
    // Types without a Pauli never look at the mask; Pauli types without one say so.
    HeisenbergOp noise;
    noise.op_type = OpType::NOISE;
    noise.index = 1;
    // NOISE never reads the mask, so a missing one changes nothing.
    EXPECT_EQ(format_hir_op(noise, std::nullopt), "NOISE site=1");
    HeisenbergOp t;
    // A default HeisenbergOp is a T_GATE without flags, so it prints "T", and with no mask its
    // Pauli prints as "(no mask)".
    EXPECT_EQ(format_hir_op(t, std::nullopt), "T (no mask)");
}

}  // namespace
}  // namespace quarvo
