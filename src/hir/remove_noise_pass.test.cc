/*
 * Checks that noise removal keeps only the non-noise operations, unchanged and in order, empties
 * every noise table and the source map, and leaves all other module state equal to the traced
 * input.
 */
#include "hir/remove_noise_pass.h"

#include <gtest/gtest.h>

#include <vector>

#include "frontend/parser.h"
#include "hir/trace.h"

namespace quarvo {
namespace {

std::vector<OpType> op_types(const HirModule &m) {
    std::vector<OpType> out;
    for (const HeisenbergOp &op : m.ops) out.push_back(op.op_type);
    return out;
}

TEST(RemoveNoisePass, StripsNoiseAndKeepsEverythingElse) {
    struct Case {
        const char *text;
        std::vector<OpType> kept;
    };
    using enum OpType;
    // Noise instructions add nothing to the kept lists; resets and measure-resets trace to a
    // MEASURE followed by a CONDITIONAL_PAULI.
    const std::vector<Case> cases = {
        {"H 0\nT 0\nM 0", {T_GATE, MEASURE}},
        {"X_ERROR(0.1) 0\nM(0.2) 0\nDEPOLARIZE2(0.1) 0 1\nMR !1\nDETECTOR rec[-1]\nOBSERVABLE_INCLUDE(0) rec[-2]",
         {MEASURE, MEASURE, CONDITIONAL_PAULI, DETECTOR, OBSERVABLE}},
        {"R_Z(0.3) 0\nPAULI_CHANNEL_1(0.1, 0, 0) 0\nEXP_VAL Z0\nR 0", {PHASE_ROTATION, EXP_VAL, MEASURE, CONDITIONAL_PAULI}},
    };
    for (const Case &c : cases) {
        const HirModule before = trace(parse(c.text));
        HirModule m = before;
        RemoveNoisePass().run(m);
        EXPECT_EQ(op_types(m), c.kept) << c.text;
        // The kept operations are the originals, in order.
        size_t k = 0;
        for (const HeisenbergOp &op : before.ops) {
            if (op.op_type != OpType::NOISE && op.op_type != OpType::READOUT_NOISE) {
                EXPECT_EQ(m.ops[k++], op) << c.text;
            }
        }
        EXPECT_TRUE(m.noise_sites.empty());
        EXPECT_TRUE(m.readout_noise.empty());
        EXPECT_EQ(m.noise_channel_masks.num_words, 0u);
        EXPECT_EQ(m.noise_channel_masks.capacity(), 0u);
        // A zero capacity shows that assigning a fresh arena released the storage rather than only
        // clearing it.
        EXPECT_EQ(m.noise_channel_masks.x_words.capacity(), 0u);  // storage freed
        EXPECT_TRUE(m.source_map.empty());
        // The operation mask arena is not compacted; removed operations' slots stay as they were.
        EXPECT_EQ(m.pauli_masks.x_words, before.pauli_masks.x_words);
        EXPECT_EQ(m.pauli_masks.signs, before.pauli_masks.signs);
        EXPECT_EQ(m.pauli_masks_used, before.pauli_masks_used);
        EXPECT_EQ(m.num_measurements, before.num_measurements);
        EXPECT_EQ(m.num_hidden_measurements, before.num_hidden_measurements);
        EXPECT_EQ(m.num_detectors, before.num_detectors);
        EXPECT_EQ(m.num_observables, before.num_observables);
        EXPECT_EQ(m.detector_targets, before.detector_targets);
        EXPECT_EQ(m.observable_targets, before.observable_targets);
        EXPECT_EQ(m.global_weight, before.global_weight);
        EXPECT_EQ(m.final_tableau, before.final_tableau);
    }
}

}  // namespace
}  // namespace quarvo
