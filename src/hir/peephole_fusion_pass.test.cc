/*
 * Checks the fusion pass against expected operation texts, counters and final tableaus, the phases
 * moved into the global weight, source-map merging, lowering after fusion, noise-channel
 * conjugation, and unitary equivalence over a corpus of circuits.
 */
#include "hir/peephole_fusion_pass.h"

#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

#include "hir/hir_text.h"
#include "bytecode/instruction_text.h"
#include "bytecode/lower.h"
#include "frontend/parser.h"
#include "frontend/random_circuit.test.h"
#include "hir/dense_reference.test.h"
#include "hir/hir_text.test.h"
#include "hir/trace.h"
#include "stim/gates/gates.h"

namespace quarvo {
namespace {

using test_support::op_texts;

// Builds an n-qubit identity tableau with the named gate appended on qubit 0.
stim::Tableau<64> gate_tableau(const char *name, size_t num_qubits) {
    stim::Tableau<64> t(num_qubits);
    t.inplace_scatter_append(stim::GATE_DATA.at(name).tableau<64>(), {0});
    return t;
}

TEST(PeepholeFusionPass, RewritesAsDocumented) {
    struct Case {
        const char *text;
        std::vector<std::string> ops;
        uint64_t cancellations;
        uint64_t fusions;
        const char *tableau_gate;  // the final tableau is this gate on qubit 0 ("I": unchanged)
    };
    // Example traces: X_ERROR anticommutes with the T on Z0 and blocks it, while Z_ERROR and M 1
    // commute and allow fusion. "X 0, T 0" yields a T_DAG with no fusion counted. R_Z(0.3) +
    // R_Z(1.7) wraps to 0 and cancels.
    const std::vector<Case> cases = {
        {"T 0\nT_DAG 0", {}, 1, 0, "I"},
        {"T 0\nT 0", {}, 0, 1, "S"},
        {"T_DAG 0\nT_DAG 0", {}, 0, 1, "S_DAG"},
        // The third T acts on X_0; pushing S through it gives -Y_0, normalised to a T-dagger on +Y_0.
        {"T 0\nT 0\nH 0\nT 0", {"T_DAG +Y0"}, 0, 1, "skip"},
        {"T 0\nH 0\nT 0", {"T +Z0", "T +X0"}, 0, 0, "skip"},
        {"T 0\nCX 1 0\nT 0", {"T +Z0", "T +Z0*Z1"}, 0, 0, "skip"},
        {"T 0\nM 1\nT 0", {"MEASURE +Z1 -> rec[0]"}, 0, 1, "S"},
        {"T 0\nEXP_VAL X1\nT 0", {"T +Z0", "EXP_VAL +X1 -> exp[0]", "T +Z0"}, 0, 0, "I"},
        {"T 0\nX_ERROR(0.1) 0\nT 0", {"T +Z0", "NOISE site=0", "T +Z0"}, 0, 0, "skip"},
        {"T 0\nZ_ERROR(0.1) 0\nT 0", {"NOISE site=0"}, 0, 1, "S"},
        {"X 0\nT 0", {"T_DAG +Z0"}, 0, 0, "skip"},
        {"R_Z(0.1) 0\nR_Z(0.15) 0", {"T +Z0"}, 0, 1, "I"},
        {"R_Z(0.3) 0\nR_Z(1.7) 0", {}, 1, 0, "I"},
        {"R_Z(0.3) 0\nR_Z(0.1) 0", {"PHASE_ROTATION +Z0 alpha=0.4"}, 0, 1, "I"},
        {"R_Z(2.5) 0", {}, 0, 1, "S"},
        {"R_Z(-0.5) 0", {}, 0, 1, "S_DAG"},
        {"R_Z(0.7) 0", {"PHASE_ROTATION +Z0 alpha=0.7"}, 0, 0, "I"},
        {"R_Z(0.25) 0\nT 0", {}, 0, 2, "S"},  // the rotation becomes a T, then the pair fuses
        {"", {}, 0, 0, "I"},
    };
    for (const Case &c : cases) {
        HirModule m = trace(parse(c.text));
        const size_t n = m.num_qubits;
        PeepholeFusionPass pass;
        pass.run(m);
        EXPECT_EQ(op_texts(m), c.ops) << c.text;
        EXPECT_EQ(pass.cancellations, c.cancellations) << c.text;
        EXPECT_EQ(pass.fusions, c.fusions) << c.text;
        // The tableau is compared only when the case has one and the circuit has qubits; the empty
        // circuit has none.
        if (std::string(c.tableau_gate) != "skip" && n > 0) {
            EXPECT_EQ(*m.final_tableau, gate_tableau(c.tableau_gate, n)) << c.text;
        }
        EXPECT_EQ(m.source_map.size(), m.ops.size()) << c.text;
    }
}

TEST(PeepholeFusionPass, SignNormalisationMovesThePhaseIntoTheWeight) {
    HirModule m = trace(parse("X 0\nT 0"));
    const std::complex<double> before = m.global_weight;
    PeepholeFusionPass().run(m);
    // The T on -Z0 is normalised, moving e^(i pi/4) into the weight.
    EXPECT_LT(std::abs(m.global_weight - before * std::polar(1.0, std::numbers::pi / 4)), 1e-15);
    EXPECT_EQ(*m.pauli_masks.at(m.ops[0].mask_idx).sign, 0);
}

TEST(PeepholeFusionPass, TPairCompilesToAFrameOnlyProgramWithFinalTableauS) {
    HirModule m = trace(parse("T 0\nT 0"));
    PeepholeFusionPass().run(m);
    EXPECT_EQ(*m.final_tableau, gate_tableau("S", 1));
    // Fusion leaves no operations, so the lowered program has peak rank 0 and uses no opcode from
    // the range tested below.
    const CompiledModule program = lower(m);
    EXPECT_EQ(program.peak_rank, 0u);
    for (const Instruction &ins : program.bytecode) {
        const Opcode op = ins.op();
        EXPECT_FALSE(op >= Opcode::OP_ARRAY_CNOT && op <= Opcode::OP_EXPAND_ROT) << opcode_to_str(op);
    }
}

TEST(PeepholeFusionPass, CountersDescribeTheLastRunOnly) {
    PeepholeFusionPass pass;
    // Qubit 0 fuses into S (1 fusion) and qubit 1 cancels (1 cancellation).
    HirModule a = trace(parse("T 0\nT 0\nT 1\nT_DAG 1"));
    pass.run(a);
    EXPECT_EQ(pass.cancellations, 1u);
    EXPECT_EQ(pass.fusions, 1u);
    HirModule b = trace(parse("R_Z(0.2) 0\nR_Z(0.2) 0"));
    // Resetting the counters in run makes the cancellation from the first module disappear; 0.2 +
    // 0.2 = 0.4 merges as one fusion.
    pass.run(b);
    EXPECT_EQ(pass.cancellations, 0u);
    EXPECT_EQ(pass.fusions, 1u);
}

TEST(PeepholeFusionPass, MergedRotationsKeepBothSourceLines) {
    HirModule m = trace(parse("R_Z(0.1) 0\nH 1\nR_Z(0.2) 0"));
    PeepholeFusionPass().run(m);
    ASSERT_EQ(m.ops.size(), 1u);
    EXPECT_EQ(m.source_map, (std::vector<std::vector<uint32_t>>{{1, 3}}));

    HirModule without_map = trace(parse("R_Z(0.1) 0\nR_Z(0.2) 0\nT 1"));
    // A cleared map no longer matches the operation count, so it is not followed. The merge still
    // happens and leaves the rotation and the T on qubit 1.
    without_map.source_map.clear();
    PeepholeFusionPass().run(without_map);
    EXPECT_EQ(without_map.ops.size(), 2u);
    EXPECT_TRUE(without_map.source_map.empty());
}

TEST(PeepholeFusionPass, ConjugatesLaterNoiseChannels) {
    // S_Z0 pushed through an X_0 error turns it into a Y_0 error (channel signs are not tracked).
    HirModule m = trace(parse("T 0\nT 0\nX_ERROR(0.1) 0\nM 0"));
    PeepholeFusionPass().run(m);
    ASSERT_EQ(m.noise_sites.size(), 1u);
    const ConstPauliMaskView channel = m.noise_channel_masks.at(m.noise_sites[0].channels[0].channel_mask_idx);
    EXPECT_EQ(format_pauli_mask(channel), "+Y0");
}

TEST(PeepholeFusionPass, KeepsTheUnitaryOfUnitaryCircuits) {
    uint64_t total_fusions = 0;
    uint64_t total_cancellations = 0;
    for (const std::string &text : test_support::fusion_test_circuits()) {
        const HirModule before = trace(parse(text));
        HirModule after = before;
        PeepholeFusionPass pass;
        pass.run(after);
        total_fusions += pass.fusions;
        total_cancellations += pass.cancellations;
        const test_support::Dense u0 = test_support::hir_unitary(before);
        const test_support::Dense u1 = test_support::hir_unitary(after);
        // Equal tableaus mean no Clifford was absorbed, so the exact distance is tested.
        if (after.final_tableau == before.final_tableau) {
            // Nothing was absorbed into the tableau: the global weight carries the exact phase.
            EXPECT_LT(test_support::max_distance(u0, u1), 1e-5) << text;
        } else {
            // A tableau only defines its Clifford up to a global phase.
            EXPECT_LT(test_support::distance_up_to_phase(u0, u1), 1e-5) << text;
        }
        EXPECT_EQ(after.source_map.size(), after.ops.size()) << text;
        // A second run finds nothing left to do but may still normalise signs.
        PeepholeFusionPass again;
        again.run(after);
        EXPECT_EQ(again.cancellations + again.fusions, 0u) << text;
    }
    // The cases do exercise the pass.
    EXPECT_GT(total_fusions, 20u);
    EXPECT_GT(total_cancellations, 5u);
}

TEST(PeepholeFusionPass, DenseUnitaryHelperMatchesKnownGates) {
    // H.S = [[1, i], [1, -i]] / sqrt 2 up to phase, in the helper's row/column convention.
    HirModule m = trace(parse("S 0\nH 0"));
    // 1 / sqrt 2.
    const double h = std::sqrt(0.5);
    const test_support::Dense want{2, {h, std::complex<double>(0, h), h, std::complex<double>(0, -h)}};
    EXPECT_LT(test_support::distance_up_to_phase(test_support::hir_unitary(m), want), 1e-6);
    // T on qubit 1 of two: diag(1, 1, e^(i pi/4), e^(i pi/4)) exactly.
    HirModule t = trace(parse("T 1\nI 0"));
    const std::complex<double> w = std::polar(1.0, std::numbers::pi / 4);
    // The expectation puts qubit 1 on the high bit of the basis index, so indices 2 and 3 pick up
    // e^(i pi/4).
    const test_support::Dense diag_t{4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, w, 0, 0, 0, 0, w}};
    EXPECT_LT(test_support::max_distance(test_support::hir_unitary(t), diag_t), 1e-6);
}

}  // namespace
}  // namespace quarvo
