/*
 * Tests the names of the operation types, the overlay of alpha on index and aux, and HeisenbergOp
 * equality. It also checks that both claim methods stop at capacity without moving their counters.
 * Finally it checks that copying a HirModule gives independent masks, ops and tableau, and that a
 * move keeps the contents.
 */
#include "hir/hir_module.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quarvo {
namespace {

TEST(OpType, Names) {
    // Covers all nine named values, plus 9 and 255, which both fall back to "UNKNOWN".
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "T_GATE"},        {1, "MEASURE"},        {2, "CONDITIONAL_PAULI"}, {3, "NOISE"},
        {4, "READOUT_NOISE"}, {5, "PHASE_ROTATION"}, {6, "DETECTOR"},          {7, "OBSERVABLE"},
        {8, "EXP_VAL"},       {9, "UNKNOWN"},        {255, "UNKNOWN"},
    };
    for (const auto &[value, name] : cases) {
        EXPECT_EQ(op_type_to_str(static_cast<OpType>(value)), name) << value;
    }
}

TEST(HeisenbergOp, AlphaOverlaysThePayload) {
    HeisenbergOp op;
    EXPECT_EQ(op.mask_idx, kNoMask);
    EXPECT_EQ(op.index, 0u);
    EXPECT_EQ(op.aux, 0u);
    // alpha reads the same eight bytes as index and aux, so the constructor zeroing both makes
    // alpha 0.0.
    EXPECT_EQ(op.alpha, 0.0);
    op.alpha = 0.25;
    HeisenbergOp copy = op;
    EXPECT_EQ(copy.alpha, 0.25);
    EXPECT_EQ(copy, op);
    // Flipping one bit of index changes the bytes that operator== compares through alpha, so the
    // copy no longer equals the original.
    copy.index ^= 1;
    EXPECT_NE(copy, op);
    op.flags = kOpFlagDagger | kOpFlagHidden;
    EXPECT_TRUE(op.is_dagger());
    EXPECT_TRUE(op.is_hidden());
}

TEST(HirModule, ClaimsStopAtCapacity) {
    HirModule m;
    // Two slots each of three qubits, so the third Pauli claim must throw; the noise arena has one
    // slot, so its second claim throws.
    m.pauli_masks = PauliMaskArena(3, 2);
    m.noise_channel_masks = PauliMaskArena(3, 1);
    // A noise slot is cleared on claim even if something wrote into it before.
    m.noise_channel_masks.at(0).x[0] = 5;
    // Slots come out in order from 0.
    EXPECT_EQ(m.claim_empty_pauli_mask(), 0u);
    EXPECT_EQ(m.claim_empty_pauli_mask(), 1u);
    EXPECT_EQ(m.claim_noise_channel_mask(), 0u);
    // Slot 0 had x[0] set to 5 before the claim; the claim zeroes it, so it reads as the identity.
    EXPECT_TRUE(is_identity(m.noise_channel_masks.at(0)));

    // Member pointers let one loop test both claim methods and read each one's counter.
    struct Case {
        uint64_t (HirModule::*claim)();
        const uint64_t HirModule::*counter;
        const char *message;
    };
    const std::vector<Case> cases = {
        {&HirModule::claim_empty_pauli_mask, &HirModule::pauli_masks_used,
         "pauli_masks arena exhausted: pre-trace counter was too low"},
        {&HirModule::claim_noise_channel_mask, &HirModule::noise_channel_masks_used,
         "noise_channel_masks arena exhausted: pre-trace counter was too low"},
    };
    for (const Case &c : cases) {
        const uint64_t before = m.*c.counter;
        try {
            (m.*c.claim)();
            FAIL() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // A failed claim must not advance the counter, so a retry after resizing would start from
        // the same slot.
        EXPECT_EQ(m.*c.counter, before);
    }
}

TEST(HirModule, CopyIsDeepAndMoveTransfers) {
    HirModule m;
    m.pauli_masks = PauliMaskArena(2, 1);
    m.claim_empty_pauli_mask();
    m.pauli_masks.at(0).x[0] = 1;
    HeisenbergOp op;
    op.mask_idx = 0;
    m.ops.push_back(op);
    m.source_map.push_back({7});
    m.final_tableau = stim::Tableau<64>(2);
    m.num_qubits = 2;

    // The copy's arena, ops and tableau are then changed, and the original must keep its own
    // values.
    HirModule copy = m;
    copy.pauli_masks.at(0).x[0] = 2;
    copy.ops.clear();
    copy.final_tableau->prepend_H_XZ(0);
    EXPECT_EQ(m.pauli_masks.at(0).x[0], 1u);
    EXPECT_EQ(m.ops.size(), 1u);
    EXPECT_EQ(*m.final_tableau, stim::Tableau<64>(2));
    // The claimed-slot counter travels with the copied arena.
    EXPECT_EQ(copy.pauli_masks_used, 1u);

    HirModule moved = std::move(m);
    EXPECT_EQ(moved.ops.size(), 1u);
    EXPECT_EQ(moved.pauli_masks.at(0).x[0], 1u);
    EXPECT_EQ(moved.source_map, (std::vector<std::vector<uint32_t>>{{7}}));
}

}  // namespace
}  // namespace quarvo
