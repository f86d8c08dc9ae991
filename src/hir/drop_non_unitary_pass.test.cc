/*
 * Traces small parsed circuits, runs the pass on a copy and compares the copy with the untouched
 * original. The surviving ops must be exactly the listed traced positions, in order. Every
 * measurement, noise, detector, observable and source-map field must be cleared, while the qubit
 * count, Pauli-mask arena, global weight and final tableau must match.
 */
#include "hir/drop_non_unitary_pass.h"

#include <gtest/gtest.h>

#include <vector>

#include "frontend/parser.h"
#include "hir/trace.h"

namespace quarvo {
namespace {

TEST(DropNonUnitaryPass, KeepsTheUnitarySkeleton) {
    struct Case {
        const char *text;
        std::vector<size_t> kept;  // positions of the traced ops that stay
    };
    // Positions index the traced op list rather than source lines, so they depend on which gates
    // the trace turns into ops.
    const std::vector<Case> cases = {
        {"H 0\nT 0\nM 0\nDETECTOR rec[-1]", {0}},
        {"R_X(0.2) 0\nX_ERROR(0.1) 0\nMR 0\nT_DAG 1\nEXP_VAL Z1\nOBSERVABLE_INCLUDE(2) rec[-1]\nR_ZZ(0.1) 0 1",
         {0, 4, 7}},
        {"M 0\nR 1", {}},
    };
    for (const Case &c : cases) {
        const HirModule before = trace(parse(c.text));
        HirModule m = before;
        DropNonUnitaryPass().run(m);
        ASSERT_EQ(m.ops.size(), c.kept.size()) << c.text;
        for (size_t k = 0; k < c.kept.size(); ++k) {
            EXPECT_EQ(m.ops[k], before.ops[c.kept[k]]) << c.text;
        }
        EXPECT_EQ(m.num_qubits, before.num_qubits);
        EXPECT_EQ(m.num_measurements, 0u);
        EXPECT_EQ(m.num_hidden_measurements, 0u);
        EXPECT_EQ(m.num_detectors, 0u);
        EXPECT_EQ(m.num_observables, 0u);
        EXPECT_EQ(m.num_exp_vals, 0u);
        EXPECT_TRUE(m.noise_sites.empty());
        EXPECT_TRUE(m.readout_noise.empty());
        EXPECT_TRUE(m.detector_targets.empty());
        EXPECT_TRUE(m.observable_targets.empty());
        EXPECT_TRUE(m.source_map.empty());
        // A default-constructed arena has no words and no capacity, so the noise channel masks are
        // fully released.
        EXPECT_EQ(m.noise_channel_masks.num_words, 0u);
        EXPECT_EQ(m.noise_channel_masks.capacity(), 0u);
        // Slots of removed operations stay claimed.
        EXPECT_EQ(m.pauli_masks.capacity(), before.pauli_masks.capacity());
        EXPECT_EQ(m.pauli_masks_used, before.pauli_masks_used);
        EXPECT_EQ(m.global_weight, before.global_weight);
        EXPECT_EQ(m.final_tableau, before.final_tableau);
    }
}

}  // namespace
}  // namespace quarvo
