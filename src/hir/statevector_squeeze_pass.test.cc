#include "hir/statevector_squeeze_pass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hir/hir_text.h"
#include "bytecode/lower.h"
#include "frontend/parser.h"
#include "frontend/random_circuit.test.h"
#include "hir/dense_reference.test.h"
#include "hir/hir_text.test.h"
#include "hir/peephole_fusion_pass.h"
#include "hir/trace.h"

namespace quarvo {
namespace {

using test_support::op_texts;

TEST(CanSwap, DecidesByTheFirstApplicableRule) {
    struct Case {
        const char *text;
        size_t a, b;  // positions of the traced operations asked about, in this order
        bool want;
    };
    const std::vector<Case> cases = {
        // A record writer and an operation referring to its record never swap, in either order.
        {"M 0\nCX rec[-1] 1", 0, 1, false},
        {"M 0\nDETECTOR rec[-1]", 0, 1, false},
        {"M 0\nOBSERVABLE_INCLUDE(0) rec[-1]", 0, 1, false},
        {"M(0.1) 0", 0, 1, false},                      // MEASURE, then the READOUT_NOISE of its record
        {"M(0.1) 0\nDETECTOR rec[-1]", 1, 2, false},    // READOUT_NOISE, then a reader of its record
        {"M 0\nDETECTOR rec[-1]", 1, 0, false},         // a reader before the MEASURE of its record
        {"M(0.1) 0\nCX rec[-1] 1", 2, 1, false},        // a reader before the readout flip of its record
        {"M 0\nM 1\nDETECTOR rec[-2]", 2, 1, true},     // other records do not matter
        {"M 0\nM 0", 0, 1, true},                       // two commuting measurements
        // Probes pass nothing.
        {"EXP_VAL Z0\nM 1", 0, 1, false},
        {"T 0\nEXP_VAL Z1", 0, 1, false},
        {"EXP_VAL Z1\nT 0", 0, 1, false},
        {"M 0\nEXP_VAL Z1\nDETECTOR rec[-1]", 1, 2, false},
        // Noise before a measurement or readout flip.
        {"X_ERROR(0.1) 0\nM 0", 0, 1, false},
        {"Z_ERROR(0.1) 0\nM 0", 0, 1, true},
        {"X_ERROR(0.1) 1\nM 0", 0, 1, true},
        {"DEPOLARIZE1(0.1) 0\nM 0", 0, 1, false},
        {"M 0\nX_ERROR(0.1) 0\nM(0.2) 1", 1, 3, true},  // NOISE, then a READOUT_NOISE
        // Two noise sites: blocked when some channels anticommute.
        {"X_ERROR(0.1) 0\nZ_ERROR(0.1) 0", 0, 1, false},
        {"X_ERROR(0.1) 0\nX_ERROR(0.2) 0", 0, 1, true},
        {"DEPOLARIZE1(0.1) 0\nZ_ERROR(0.1) 1", 0, 1, true},
        {"DEPOLARIZE2(0.1) 0 1\nZ_ERROR(0.1) 1", 0, 1, false},
        // Noise and a masked operation, in either order.
        {"T 0\nX_ERROR(0.1) 0", 0, 1, false},
        {"T 0\nZ_ERROR(0.1) 0", 0, 1, true},
        {"X_ERROR(0.1) 0\nT 0", 0, 1, false},
        {"H 0\nT 0\nX_ERROR(0.1) 0", 0, 1, false},      // the channel is X_0's image Z_0
        {"H 0\nT 0\nH 0\nX_ERROR(0.1) 0", 0, 1, true},  // T on X_0 and an X_0 channel commute
        // Classical operations pass masked ones.
        {"M 0\nT 1\nDETECTOR rec[-1]", 1, 2, true},
        {"M 0\nT 1\nOBSERVABLE_INCLUDE(0) rec[-1]", 1, 2, true},
        {"M(0.1) 0\nT 0", 2, 1, true},
        // Masked pairs swap exactly when their masks commute; signs and flags never matter.
        {"T 0\nT 0", 0, 1, true},
        {"T 0\nH 0\nT 0", 0, 1, false},
        {"T 0\nM 0", 0, 1, true},
        {"H 0\nT 0\nH 0\nM 0", 0, 1, false},
        {"M 0\nCX rec[-1] 1\nM 1", 1, 2, false},
        {"R_X(0.1) 0\nM 0", 0, 1, false},
        {"X 0\nT 0\nT_DAG 0", 0, 1, true},
        {"R_ZZ(0.1) 0 1\nH 0\nH 1\nM 0", 0, 1, false},
        {"R_ZZ(0.1) 0 1\nH 0\nH 1\nMPP X0*X1", 0, 1, true},
    };
    for (const Case &c : cases) {
        const HirModule m = trace(parse(c.text));
        ASSERT_LT(std::max(c.a, c.b), m.ops.size()) << c.text;
        EXPECT_EQ(can_swap(m.ops[c.a], m.ops[c.b], m), c.want)
            << c.text << " (" << c.a << ", " << c.b << ")";
    }
}

TEST(StatevectorSqueezePass, ReordersAsDocumented) {
    struct Case {
        const char *text;
        std::vector<std::string> ops;
    };
    const std::vector<Case> cases = {
        {"T 0\nM 1", {"MEASURE +Z1 -> rec[0]", "T +Z0"}},
        {"T 0\nM 0", {"MEASURE +Z0 -> rec[0]", "T +Z0"}},
        {"H 0\nT 0\nH 0\nM 0", {"T +X0", "MEASURE +Z0 -> rec[0]"}},
        {"M 0\nCX rec[-1] 1\nM 1", {"MEASURE +Z0 -> rec[0]", "IF rec[0] THEN +X1", "MEASURE +Z1 -> rec[1]"}},
        {"X_ERROR(0.1) 0\nM 0", {"NOISE site=0", "MEASURE +Z0 -> rec[0]"}},
        {"Z_ERROR(0.1) 0\nM 0", {"MEASURE +Z0 -> rec[0]", "NOISE site=0"}},
        {"EXP_VAL Z0\nM 1", {"EXP_VAL +Z0 -> exp[0]", "MEASURE +Z1 -> rec[0]"}},
        {"T 0\nT 1", {"T +Z0", "T +Z1"}},
        {"T 0\nX_ERROR(0.1) 1", {"NOISE site=0", "T +Z0"}},
        // T gates travel right past commuting operations but never past each other.
        {"T 0\nH 1\nT 1\nM 2\nDETECTOR rec[-1]",
         {"MEASURE +Z2 -> rec[0]", "DETECTOR target_list=0", "T +Z0", "T +X1"}},
        // Commuting measurements pass each other; the detector reading both stays after them, and the
        // feedback stays after the measurement it reads and before the one it anticommutes with.
        {"M 0\nT 1\nM 0\nDETECTOR rec[-1] rec[-2]",
         {"MEASURE +Z0 -> rec[1]", "MEASURE +Z0 -> rec[0]", "DETECTOR target_list=0", "T +Z1"}},
        {"M 0\nCX rec[-1] 1\nT 1\nM 0\nM 1",
         {"MEASURE +Z0 -> rec[1]", "MEASURE +Z0 -> rec[0]", "IF rec[0] THEN +X1", "MEASURE +Z1 -> rec[2]", "T +Z1"}},
        {"T 0", {"T +Z0"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        HirModule m = trace(parse(c.text));
        const HirModule before = m;
        StatevectorSqueezePass().run(m);
        EXPECT_EQ(op_texts(m), c.ops) << c.text;
        // Source lines travel with their operations; nothing else changes.
        ASSERT_EQ(m.source_map.size(), m.ops.size());
        for (size_t i = 0; i < m.ops.size(); ++i) {
            bool found = false;
            for (size_t j = 0; j < before.ops.size(); ++j) {
                found |= before.ops[j] == m.ops[i] && before.source_map[j] == m.source_map[i];
            }
            EXPECT_TRUE(found) << c.text << " op " << i;
        }
        EXPECT_EQ(m.pauli_masks.x_words, before.pauli_masks.x_words);
        EXPECT_EQ(m.pauli_masks.signs, before.pauli_masks.signs);
        EXPECT_EQ(m.global_weight, before.global_weight);
        EXPECT_EQ(m.final_tableau, before.final_tableau);
    }
}

TEST(StatevectorSqueezePass, LeavesAnEmptiedSourceMapAlone) {
    HirModule m = trace(parse("T 0\nM 1"));
    m.source_map.clear();
    StatevectorSqueezePass().run(m);
    EXPECT_EQ(op_texts(m), (std::vector<std::string>{"MEASURE +Z1 -> rec[0]", "T +Z0"}));
    EXPECT_TRUE(m.source_map.empty());
}

TEST(StatevectorSqueezePass, LowersThePeakRank) {
    struct Case {
        const char *text;
        uint32_t rank_before, rank_after;
    };
    const std::vector<Case> cases = {
        // In the start frame each measurement is of X_q, which commutes with every T (all on X): the
        // measurements move first and the T gates only phase eigenstates.
        {"H 0 1 2 3\nT 0 1 2 3\nM 0 1 2 3", 4, 0},
        // Z_q measurements stop at their own qubit's T but pass the others: one axis is dense at a time.
        {"H 0 1 2 3\nT 0 1 2 3\nH 0 1 2 3\nM 0 1 2 3", 4, 1},
    };
    for (const Case &c : cases) {
        HirModule m = trace(parse(c.text));
        EXPECT_EQ(lower(m).peak_rank, c.rank_before) << c.text;
        StatevectorSqueezePass().run(m);
        EXPECT_EQ(lower(m).peak_rank, c.rank_after) << c.text;
    }
}

TEST(StatevectorSqueezePass, KeepsUnitaryModulesUnchanged) {
    for (const std::string &text : test_support::fusion_test_circuits()) {
        const HirModule before = trace(parse(text));
        HirModule squeezed = before;
        StatevectorSqueezePass().run(squeezed);
        // T gates and rotations never pass one another, so a unitary module keeps its order.
        EXPECT_EQ(squeezed.ops, before.ops) << text;
        HirModule both = before;
        PeepholeFusionPass().run(both);
        StatevectorSqueezePass().run(both);
        const test_support::Dense u0 = test_support::hir_unitary(before);
        EXPECT_LT(test_support::distance_up_to_phase(u0, test_support::hir_unitary(both)), 1e-5) << text;
    }
}

}  // namespace
}  // namespace quarvo
