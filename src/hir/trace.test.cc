/*
 * Checks `trace` by parsing small circuit texts, tracing them and comparing the resulting
 * HirModule with expected ops, tables, counters, source maps, mask capacities, noise channels,
 * global weight and final tableau. `mask_text` and `op_lines` render each op as one short string,
 * so whole op lists can be compared at once. Further tests cover wide and sparse qubit sets,
 * half-turn angle reduction and the exact refusal messages for both parsed and hand-built
 * circuits. A seeded random test compares the HIR against dense unitaries built from the same
 * circuits.
 */
#include "hir/trace.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/parser.h"
#include "frontend/random_circuit.test.h"
#include "hir/dense_reference.test.h"
#include "hir/hir_text.h"
#include "stim/gates/gates.h"

namespace quarvo {
namespace {

using test_support::cd;
using test_support::kPi;

// Uses `at` rather than `[]`, so a `mask_idx` outside the table throws and fails the test instead
// of reading past the end.
std::string mask_text(const HirModule &m, const HeisenbergOp &op) {
    if (op.mask_idx == kNoMask) return "-";
    return format_pauli_mask(m.pauli_masks.at(op.mask_idx));
}

// Compact text of every op: "<type> <mask> <index>[ flags]" with '-' for no mask.
std::vector<std::string> op_lines(const HirModule &m) {
    std::vector<std::string> out;
    for (const HeisenbergOp &op : m.ops) {
        std::string line = op_type_to_str(op.op_type) + " " + mask_text(m, op) + " ";
        // Rotations print `alpha` through `std::to_string`, which always gives six decimals; the
        // expected strings are therefore written as "0.500000". Every other op type prints its
        // `index`.
        if (op.op_type == OpType::PHASE_ROTATION) {
            line += std::to_string(op.alpha);
        } else {
            line += std::to_string(op.index);
        }
        // The first OBSERVABLE_INCLUDE(3) case expects "3/0": the observable index, a slash, then
        // `aux`.
        if (op.op_type == OpType::OBSERVABLE) line += "/" + std::to_string(op.aux);
        if (op.is_dagger()) line += " dag";
        if (op.is_hidden()) line += " hidden";
        out.push_back(line);
    }
    return out;
}

// Clifford gates leave no op of their own. A T gate becomes T_GATE on the image of Z taken back to
// the circuit's start. For example, H then T gives +X0 and X then T gives -Z0. T_DAG appears as
// T_GATE with the dag flag. Resets appear as a hidden MEASURE followed by a CONDITIONAL_PAULI. In
// "M 0\nR 0\nM 0", the hidden record is numbered 2, after both visible records 0 and 1.
TEST(Trace, OperationsOfSmallCircuits) {
    struct Case {
        const char *text;
        std::vector<std::string> ops;
    };
    const std::vector<Case> cases = {
        {"H 0\nT 0", {"T_GATE +X0 0"}},
        {"X 0\nT 0", {"T_GATE -Z0 0"}},
        {"S 0\nT 0", {"T_GATE +Z0 0"}},
        {"H 0\nS 0\nH 0\nT 0", {"T_GATE +Y0 0"}},
        {"S_DAG 0\nH 0\nT_DAG 0", {"T_GATE +Y0 0 dag"}},
        {"S 0\nH 0\nT 0", {"T_GATE -Y0 0"}},
        {"CX 0 1\nT 1", {"T_GATE +Z0*Z1 0"}},
        {"R_Z(0.5) 0", {"PHASE_ROTATION +Z0 0.500000"}},
        {"R_X(0.5) 0\nR_Y(0.25) 0", {"PHASE_ROTATION +X0 0.500000", "PHASE_ROTATION +Y0 0.250000"}},
        {"U3(1, 0.5, 0.25) 0",
         {"PHASE_ROTATION +Z0 0.250000", "PHASE_ROTATION +Y0 1.000000", "PHASE_ROTATION +Z0 0.500000"}},
        {"H 1\nR_ZZ(0.5) 0 1", {"PHASE_ROTATION +Z0*X1 0.500000"}},
        {"R_PAULI(0.5) X0*Y1*Z2", {"PHASE_ROTATION +X0*Y1*Z2 0.500000"}},
        {"M 0\nCX rec[-1] 1", {"MEASURE +Z0 0", "CONDITIONAL_PAULI +X1 0"}},
        {"M 0\nH 1\nCZ rec[-1] 1", {"MEASURE +Z0 0", "CONDITIONAL_PAULI +X1 0"}},
        {"R 0", {"MEASURE +Z0 0 hidden", "CONDITIONAL_PAULI +X0 0"}},
        {"M 0\nR 0\nM 0", {"MEASURE +Z0 0", "MEASURE +Z0 2 hidden", "CONDITIONAL_PAULI +X0 2", "MEASURE +Z0 1"}},
        {"RX 0\nRY 1", {"MEASURE +X0 0 hidden", "CONDITIONAL_PAULI +Z0 0", "MEASURE +Y1 1 hidden",
                        "CONDITIONAL_PAULI +Z1 1"}},
        {"MR !0", {"MEASURE +Z0 0", "CONDITIONAL_PAULI +X0 0", "READOUT_NOISE - 0"}},
        {"MRX 0\nMRY 0", {"MEASURE +X0 0", "CONDITIONAL_PAULI +Z0 0", "MEASURE +Y0 1", "CONDITIONAL_PAULI +Z0 1"}},
        {"M !0", {"MEASURE -Z0 0"}},
        {"X 0\nMX 0\nMY !0", {"MEASURE +X0 0", "MEASURE +Y0 1"}},
        {"H 1\nMPP X0*Z1 Y2", {"MEASURE +X0*X1 0", "MEASURE +Y2 1"}},
        {"MZZ !0 1", {"MEASURE -Z0*Z1 0"}},
        {"MPAD 0 1 !1", {"MEASURE +I 0", "MEASURE -I 1", "MEASURE +I 2"}},
        {"H 0\nEXP_VAL Z0 X0", {"EXP_VAL +X0 0", "EXP_VAL +Z0 1"}},
        {"X_ERROR(0.1) 0\nDEPOLARIZE1(0.3) 1", {"NOISE - 0", "NOISE - 1"}},
        {"M 0\nREADOUT_NOISE(0.1) 0", {"MEASURE +Z0 0", "READOUT_NOISE - 0"}},
        {"M(0.1) 0", {"MEASURE +Z0 0", "READOUT_NOISE - 0"}},
        {"M 0 1\nDETECTOR rec[-1] rec[-2]\nOBSERVABLE_INCLUDE(3) rec[-1]",
         {"MEASURE +Z0 0", "MEASURE +Z1 1", "DETECTOR - 0", "OBSERVABLE - 3/0"}},
        {"TICK\nH 0\nTICK", {}},
        {"SPP X0\nT 0", {"T_GATE +Y0 0"}},
        {"SPP_DAG X0\nT 0\nSPP !X1\nT 1", {"T_GATE -Y0 0", "T_GATE -Y1 0"}},
        {"SPP X0*X1\nT 0\nSPP Z2\nT 2", {"T_GATE +Y0*X1 0", "T_GATE +Z2 0"}},
    };
    // Each case is parsed from text, so trace sees only what the parser accepts.
    for (const Case &c : cases) {
        const HirModule m = trace(parse(c.text));
        EXPECT_EQ(op_lines(m), c.ops) << c.text;
        // Every op must have exactly one source-map entry.
        EXPECT_EQ(m.source_map.size(), m.ops.size()) << c.text;
    }
}

// Records in order: M 0 1 writes 0 and 1, MR !2 writes 2, M(0.25) 0 writes 3, and R 1's hidden
// record comes after all of them as 4. At the DETECTOR, three visible records exist, so rec[-1] is
// 2 and rec[-3] is 0, giving {2, 0}. OBSERVABLE_INCLUDE(1) implies observables 0 and 1, hence a
// count of 2.
TEST(Trace, TablesCountersAndSourceMap) {
    const HirModule m = trace(parse(
        "M 0 1\nR 1\nMR !2\nDETECTOR rec[-1] rec[-3]\nOBSERVABLE_INCLUDE(1) rec[-2]\nM(0.25) 0\nEXP_VAL Z0"));
    EXPECT_EQ(m.num_qubits, 3u);
    EXPECT_EQ(m.num_measurements, 4u);
    EXPECT_EQ(m.num_hidden_measurements, 1u);
    EXPECT_EQ(m.num_detectors, 1u);
    EXPECT_EQ(m.num_observables, 2u);
    EXPECT_EQ(m.num_exp_vals, 1u);
    EXPECT_EQ(m.detector_targets, (std::vector<std::vector<uint32_t>>{{2, 0}}));
    EXPECT_EQ(m.observable_targets, (std::vector<std::vector<uint32_t>>{{1}}));
    ASSERT_EQ(m.readout_noise.size(), 2u);
    // The inversion in MR !2 appears as readout noise of probability exactly 1 on record 2.
    EXPECT_EQ(m.readout_noise[0].meas_idx, 2u);
    EXPECT_EQ(m.readout_noise[0].prob, 1.0);
    EXPECT_EQ(m.readout_noise[1].meas_idx, 3u);
    EXPECT_EQ(m.readout_noise[1].prob, 0.25);
    // M 0 1 | R 1 (MEASURE, IF) | MR !2 (MEASURE, IF, READOUT) | DETECTOR | OBSERVABLE | M(0.25) 0 | EXP_VAL
    EXPECT_EQ(m.source_map, (std::vector<std::vector<uint32_t>>{
                                {1}, {1}, {2}, {2}, {3}, {3}, {3}, {4}, {5}, {6}, {6}, {7}}));
    // The hidden record follows every visible one.
    EXPECT_EQ(m.ops[2].index, 4u);
    EXPECT_TRUE(m.ops[2].is_hidden());
}

// The mask tables are reserved before tracing, and the reserved capacity must equal the number of
// masks actually used.
TEST(Trace, PreTraceCountsAreExactForEveryMaskKind) {
    const HirModule m = trace(parse(
        "T 0 1\nT_DAG 0\nR_X(0.1) 0\nR_Y(0.1) 1\nR_Z(0.1) 2\nU3(0.1, 0.2, 0.3) 0 1\nR_XX(0.1) 0 1 1 2\n"
        "R_PAULI(0.1) X0*Y1\nMPP X0 Z1*Z2\nEXP_VAL Y1\nM 0\nCX rec[-1] 1\nCZ rec[-1] 2\nM 0 1\nMX 0\nMY 1\n"
        "MPAD 0\nMR 0\nMRX 1\nMRY 2\nR 0\nRX 1\nRY 2\nX_ERROR(0.1) 0 1\nY_ERROR(0.1) 0\nZ_ERROR(0.1) 2\n"
        "DEPOLARIZE1(0.1) 0 1\nPAULI_CHANNEL_1(0.1, 0.1, 0.1) 2\nDEPOLARIZE2(0.1) 0 1\n"
        "PAULI_CHANNEL_2(0.01,0.01,0.01,0.01,0.01,0.01,0.01,0.01,0.01,0.01,0.01,0.01,0.01,0.01,0.01) 1 2"));
    EXPECT_EQ(m.pauli_masks_used, m.pauli_masks.capacity());
    // Terms in source order: T on two qubits 2, T_DAG 1, R_X 1, R_Y 1, R_Z 1, U3 on two qubits 6
    // (three rotations each), R_XX on two pairs 2, R_PAULI 1, MPP 2, EXP_VAL 1, M 1, CX rec 1, CZ
    // rec 1, M 0 1 2, MX 1, MY 1, MPAD 1. Then MR, MRX, MRY, R, RX and RY claim two each, one for
    // the measurement and one for the conditional Pauli.
    EXPECT_EQ(m.pauli_masks.capacity(), 2u + 1 + 1 + 1 + 1 + 6 + 2 + 1 + 2 + 1 + 1 + 1 + 1 + 2 + 1 + 1 + 1 + 6 * 2);
    EXPECT_EQ(m.noise_channel_masks_used, m.noise_channel_masks.capacity());
    // X_ERROR on two qubits 2, Y_ERROR 1, Z_ERROR 1, DEPOLARIZE1 on two qubits 3 each,
    // PAULI_CHANNEL_1 3, and 15 each for DEPOLARIZE2 and PAULI_CHANNEL_2.
    EXPECT_EQ(m.noise_channel_masks.capacity(), 2u + 1 + 1 + 6 + 3 + 15 + 15);
    // Zero-probability PAULI_CHANNEL entries claim nothing, so the count is then an upper bound.
    const HirModule z = trace(parse("PAULI_CHANNEL_1(0, 0.2, 0) 0\nPAULI_CHANNEL_1(0, 0, 0) 0"));
    EXPECT_EQ(z.noise_channel_masks.capacity(), 6u);
    EXPECT_EQ(z.noise_channel_masks_used, 1u);
    ASSERT_EQ(z.noise_sites.size(), 2u);
    EXPECT_EQ(z.noise_sites[0].channels.size(), 1u);
    EXPECT_TRUE(z.noise_sites[1].channels.empty());
}

// Each noise channel holds the unsigned image of its Pauli error in the start frame, together with
// that channel's probability.
TEST(Trace, NoiseChannelsAreImagesWithProbabilities) {
    struct Case {
        const char *text;
        std::vector<std::string> masks;  // channel masks of the last site, in order
        std::vector<double> probs;
    };
    // The probabilities are compared with EXPECT_EQ, so these products fix the exact rounding
    // trace must produce for p/3 and p/15.
    const double d1 = 0.3 * 0.3333333333333333;
    const double d2 = 0.15 * 0.06666666666666667;
    const std::vector<Case> cases = {
        {"X_ERROR(0.1) 0", {"+X0"}, {0.1}},
        {"H 0\nX_ERROR(0.1) 0", {"+Z0"}, {0.1}},
        {"S 0\nY_ERROR(0) 0", {"+X0"}, {0.0}},  // p = 0: the channel is still made
        {"X 0\nZ_ERROR(0.2) 0", {"+Z0"}, {0.2}},
        {"DEPOLARIZE1(0.3) 0", {"+X0", "+Y0", "+Z0"}, {d1, d1, d1}},
        {"PAULI_CHANNEL_1(0.1, 0, 0.3) 0", {"+X0", "+Z0"}, {0.1, 0.3}},
        {"CX 0 1\nDEPOLARIZE2(0.15) 0 1", {}, std::vector<double>(15, d2)},
        {"E(0.1) X0 Z1", {"+X0*Z1"}, {0.1}},
        // One site for the chain: each member conditioned on no earlier one firing; Y0 Y0 cancels.
        {"E(0.2) X0\nH 1\nTICK\nELSE_CORRELATED_ERROR(0.5) Z1\nELSE_CORRELATED_ERROR(0.25) Y0 Y0 X2",
         {"+X0", "+X1", "+X2"}, {0.2, (1 - 0.2) * 0.5, (1 - 0.2) * (1 - 0.5) * 0.25}},
        {"E(0.2) X0\nM 0\nE(0.3) !Z0", {"+Z0"}, {0.3}},
    };
    for (const Case &c : cases) {
        const HirModule m = trace(parse(c.text));
        ASSERT_FALSE(m.noise_sites.empty()) << c.text;
        const NoiseSite &site = m.noise_sites.back();
        ASSERT_EQ(site.channels.size(), c.probs.size()) << c.text;
        // An empty `masks` list, as in the DEPOLARIZE2 case, checks only the probabilities and
        // signs.
        for (size_t k = 0; k < c.probs.size(); ++k) {
            EXPECT_EQ(site.channels[k].prob, c.probs[k]) << c.text << " channel " << k;
            // Every channel mask must carry sign 0, even when the error's image would be negative
            // or the target is inverted, as in E(0.3) !Z0.
            EXPECT_EQ(*m.noise_channel_masks.at(site.channels[k].channel_mask_idx).sign, 0) << c.text;
        }
        for (size_t k = 0; k < c.masks.size(); ++k) {
            EXPECT_EQ(format_pauli_mask(m.noise_channel_masks.at(site.channels[k].channel_mask_idx)), c.masks[k])
                << c.text << " channel " << k;
        }
    }
    // DEPOLARIZE2 after CX(0, 1): channel (P on 0) x (Q on 1) has the unsigned image of P0*Q1, with
    // X0 -> X0X1, Z0 -> Z0, X1 -> X1, Z1 -> Z0Z1 (so Y0 -> Y0X1, Y1 -> Z0Y1).
    const HirModule m = trace(parse("CX 0 1\nDEPOLARIZE2(0.15) 0 1"));
    const char *expected[15] = {"+X1",    "+Z0*Y1", "+Z0*Z1", "+X0*X1", "+X0",    "+Y0*Z1", "+Y0*Y1", "+Y0*X1",
                                "+Y0",    "+X0*Z1", "+X0*Y1", "+Z0",    "+Z0*X1", "+Y1",    "+Z1"};
    const NoiseSite &site = m.noise_sites.back();
    for (size_t k = 0; k < 15; ++k) {
        EXPECT_EQ(format_pauli_mask(m.noise_channel_masks.at(site.channels[k].channel_mask_idx)), expected[k])
            << "channel " << k;
    }
}

// A rotation of alpha on an image with sign s adds e^(-i (pi/2) alpha) to the global weight, with
// the angle negated when s is negative. For R_Z(0.5) that gives e^(-i pi/4).
TEST(Trace, GlobalWeightAndFinalTableau) {
    {
        const HirModule m = trace(parse("R_Z(0.5) 0"));
        EXPECT_NEAR(std::abs(m.global_weight - std::polar(1.0, -kPi / 4)), 0.0, 1e-15);
    }
    {
        // A negative image flips the sign of the weight's angle.
        const HirModule m = trace(parse("X 0\nR_Z(0.5) 0"));
        EXPECT_EQ(*m.pauli_masks.at(0).sign, 1);
        EXPECT_NEAR(std::abs(m.global_weight - std::polar(1.0, kPi / 4)), 0.0, 1e-15);
    }
    {
        // Rotations 0.25 (+), 1 (+), 0.5 (+) and the U3 factor e^(i(pi/2)(0.75)).
        const HirModule m = trace(parse("U3(1, 0.5, 0.25) 0"));
        // The angle works out to -(pi/2)(1.75) + (pi/2)(0.75) = -pi/2.
        const double angle = -kPi / 2 * (0.25 + 1 + 0.5) + kPi / 2 * 0.75;
        EXPECT_NEAR(std::abs(m.global_weight - std::polar(1.0, angle)), 0.0, 1e-15);
    }
    {
        // The T is absorbed into the HIR, so the final tableau holds only H, which swaps X and Z.
        const HirModule m = trace(parse("H 0\nT 0"));
        ASSERT_TRUE(m.final_tableau.has_value());
        EXPECT_EQ(m.final_tableau->xs[0].str(), "+Z");
        EXPECT_EQ(m.final_tableau->zs[0].str(), "+X");
    }
    {
        // The final tableau is the forward Clifford, signs included: S maps X to Y.
        const HirModule m = trace(parse("S 0\nCX 0 1"));
        // X0 first becomes +Y0 under S, then CX 0 1 copies the X part onto qubit 1, giving +YX. Z1
        // becomes Z0Z1.
        EXPECT_EQ(m.final_tableau->xs[0].str(), "+YX");
        EXPECT_EQ(m.final_tableau->zs[1].str(), "+ZZ");
    }
    {
        // A circuit with no gates produces no ops, zero-word masks, an empty tableau and a weight
        // of exactly 1.
        const HirModule m = trace(parse("TICK"));
        EXPECT_TRUE(m.ops.empty());
        EXPECT_EQ(m.pauli_masks.num_words, 0u);
        ASSERT_TRUE(m.final_tableau.has_value());
        EXPECT_EQ(*m.final_tableau, stim::Tableau<64>(0));
        EXPECT_EQ(m.global_weight, cd(1.0, 0.0));
    }
}

TEST(Trace, WideCircuitsUseSeveralWords) {
    // Every qubit is touched, so none is left out of the masks.
    std::string all = "X";
    for (int q = 1; q < 64; ++q) all += " " + std::to_string(q);
    const HirModule m = trace(parse("H 64\nCX 64 0\nT 0\n" + all + "\n" + all));
    EXPECT_EQ(m.pauli_masks.num_words, 2u);
    EXPECT_TRUE(m.qubit_labels.empty());
    // Z0 taken back through CX 64 0 becomes Z0*Z64, and through H 64 it becomes Z0*X64.
    EXPECT_EQ(format_pauli_mask(m.pauli_masks.at(0)), "+Z0*X64");
}

// R_P(a) has period 4 in a: angles are reduced in half-turns, exactly, before anything scales them.
TEST(Trace, RotationAnglesAreReducedInHalfTurns) {
    struct Case {
        const char *text;
        std::vector<double> alphas;
    };
    // The cases show results in (-2, 2]: -2 maps to 2, 4.25 to 0.25 and -6.5 to 1.5. The large
    // inputs are whole multiples of 4 and must reduce to exactly 0. U3's ops come in lambda,
    // theta, phi order, so its arguments (1e300, 5, -4.5) give -0.5, 0 and 1.
    const std::vector<Case> cases = {
        {"R_X(1e17) 0", {0.0}},
        {"R_Z(1e16) 0", {0.0}},
        {"R_PAULI(1e18) X0", {0.0}},
        {"R_XX(8e15) 0 1", {0.0}},
        {"U3(1e300, 5, -4.5) 0", {-0.5, 0.0, 1.0}},  // lambda, theta, phi
        {"R_Y(4.25) 0", {0.25}},
        {"R_Y(-2) 0", {2.0}},
        {"R_Y(2) 0", {2.0}},
        {"R_Y(-6.5) 0", {1.5}},
    };
    for (const Case &c : cases) {
        const HirModule m = trace(parse(c.text));
        ASSERT_EQ(m.ops.size(), c.alphas.size()) << c.text;
        for (size_t k = 0; k < c.alphas.size(); ++k) {
            // Exact equality is required, not nearness.
            EXPECT_EQ(m.ops[k].alpha, c.alphas[k]) << c.text << " op " << k;
        }
    }
    // A whole number of turns leaves the global weight at 1, as no rotation does.
    EXPECT_NEAR(std::abs(trace(parse("R_X(1e17) 0")).global_weight - 1.0), 0.0, 1e-15);
}

// Pauli targets of an observable: a hidden measurement of their signed product, read by the observable
// with its record targets.
TEST(Trace, ObservablePauliTargetsAreHiddenMeasurements) {
    // The target !X0*Z2 taken back through H 0 becomes -Z0*Z2. It is measured as hidden record 1,
    // after visible record 0 from M 1, and the observable then reads records {0, 1}.
    const HirModule m = trace(parse("H 0\nM 1\nOBSERVABLE_INCLUDE(1) !X0 rec[-1] Z2\nR 0"));
    ASSERT_EQ(m.ops.size(), 5u);
    EXPECT_EQ(format_hir_op(m.ops[1], m.pauli_masks.at(m.ops[1].mask_idx)), "MEASURE -Z0*Z2 -> rec[1] (hidden)");
    EXPECT_EQ(m.observable_targets, (std::vector<std::vector<uint32_t>>{{0, 1}}));
    // The observable's hidden record uses index 1 and the reset's uses 2.
    EXPECT_EQ(m.num_hidden_measurements, 2u);  // the observable's and the reset's
    EXPECT_EQ(m.num_observables, 2u);
}

TEST(Trace, UntouchedQubitsAreLeftOutOfWideCircuits) {
    // The touched qubits are 0, 64 and 70. I 99 raises `num_circuit_qubits` to 100 but is not
    // kept, and MPAD's target is not a qubit. Masks use compact positions 0 to 2, and
    // `qubit_labels` maps them back to circuit numbers.
    const HirModule m = trace(parse("H 64\nCX 64 0\nT 0\nI 99\nM 70\nDETECTOR rec[-1]\nMPAD 1"));
    EXPECT_EQ(m.num_qubits, 3u);
    EXPECT_EQ(m.num_circuit_qubits, 100u);
    EXPECT_EQ(m.qubit_labels, (std::vector<uint32_t>{0, 64, 70}));
    EXPECT_EQ(m.pauli_masks.num_words, 1u);
    EXPECT_EQ(format_pauli_mask(m.pauli_masks.at(0)), "+Z0*X1");
    EXPECT_EQ(format_pauli_mask(m.pauli_masks.at(0), m.qubit_labels), "+Z0*X64");
    EXPECT_EQ(format_pauli_mask(m.pauli_masks.at(1), m.qubit_labels), "+Z70");
    ASSERT_TRUE(m.final_tableau.has_value());
    EXPECT_EQ(m.final_tableau->num_qubits, 3u);
    // Messages name circuit qubits.
    try {
        Circuit c = parse("H 200\nCX 100 101");
        c.nodes[1].targets[1] = Target{100};
        trace(c);
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "Duplicate qubit in two-qubit gate CX: q100 (line 2)");
    }
}

// Circuits the trace would refuse are refused by the parser first, with the line.
TEST(Trace, ParserRefusesWhatTheTraceCouldNotRun) {
    struct Case {
        const char *text;
        std::string message;
    };
    // Each message carries the parser's "Line N:" prefix, which shows the parser refused the
    // circuit before trace ran. The PAULI_CHANNEL_2 sum is printed at full precision,
    // 1.0999999999999999.
    const std::vector<Case> cases = {
        {"R_XX(0.1) 2 2", "Line 1: Gate R_XX was applied to a target pair with the same qubit twice: 2"},
        {"H 0\nCX 0 0", "Line 2: Gate CX was applied to a target pair with the same qubit twice: 0"},
        {"ISWAP 1 0 3 3", "Line 1: Gate ISWAP was applied to a target pair with the same qubit twice: 3"},
        {"DEPOLARIZE2(0.1) 1 1", "Line 1: Gate DEPOLARIZE2 was applied to a target pair with the same qubit twice: 1"},
        {"PAULI_CHANNEL_2(0.1,0,0,0,0,0,0,0,0,0,0,0,0,0,0) 4 4",
         "Line 1: Gate PAULI_CHANNEL_2 was applied to a target pair with the same qubit twice: 4"},
        {"\nMXX 0 0", "Line 2: Gate MXX was applied to a target pair with the same qubit twice: 0"},
        {"MYY !1 1", "Line 1: Gate MYY was applied to a target pair with the same qubit twice: 1"},
        {"MZZ(0.1) 5 5", "Line 1: Gate MZZ was applied to a target pair with the same qubit twice: 5"},
        {"M 0\nOBSERVABLE_INCLUDE(inf) rec[-1]",
         "Line 2: OBSERVABLE_INCLUDE index must be an integer from 0 to 4294967294, got inf"},
        {"M 0\nOBSERVABLE_INCLUDE(4294967295) rec[-1]",
         "Line 2: OBSERVABLE_INCLUDE index must be an integer from 0 to 4294967294, got 4294967295"},
        {"M 0\nREADOUT_NOISE(0.1) 1",
         "Line 2: record 1 of READOUT_NOISE is not among the 1 records written before it"},
        {"READOUT_NOISE(0.1) 0\nM 0",
         "Line 1: record 0 of READOUT_NOISE is not among the 0 records written before it"},
        {"X_ERROR(-0.1) 0", "Line 1: Probability of X_ERROR must be between 0 and 1, got -0.1"},
        {"Z_ERROR(nan) 0", "Line 1: Probability of Z_ERROR must be between 0 and 1, got nan"},
        {"DEPOLARIZE1(1.5) 0", "Line 1: Probability of DEPOLARIZE1 must be between 0 and 1, got 1.5"},
        {"DEPOLARIZE2(-1) 0 1", "Line 1: Probability of DEPOLARIZE2 must be between 0 and 1, got -1"},
        {"PAULI_CHANNEL_1(0.5, -0.1, 0) 0", "Line 1: Probability of PAULI_CHANNEL_1 must be between 0 and 1, got -0.1"},
        {"PAULI_CHANNEL_1(0.5, 0.4, 0.2) 0", "Line 1: Probabilities of PAULI_CHANNEL_1 sum to more than 1: 1.1"},
        {"PAULI_CHANNEL_2(0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0.1,0,0,0,0) 0 1",
         "Line 1: Probabilities of PAULI_CHANNEL_2 sum to more than 1: 1.0999999999999999"},
        {"M 0\nREADOUT_NOISE(2) 0", "Line 2: Probability of READOUT_NOISE must be between 0 and 1, got 2"},
        {"M(1.5) 0", "Line 1: Probability of M must be between 0 and 1, got 1.5"},
        {"R_Z(inf) 0", "Line 1: Rotation angle of R_Z must be finite, got inf"},
        {"R_YY(nan) 0 1", "Line 1: Rotation angle of R_YY must be finite, got nan"},
        {"R_PAULI(-inf) X0", "Line 1: Rotation angle of R_PAULI must be finite, got -inf"},
        {"U3(0, nan, 0) 0", "Line 1: Rotation angle of U3 must be finite, got nan"},
    };
    for (const Case &c : cases) {
        try {
            trace(parse(c.text));
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.text;
        }
    }
}

// Hand-built circuits skip the parser, so these messages come from trace itself and end with
// "(line N)".
TEST(Trace, RefusesHandBuiltCircuitsItCannotRun) {
    struct Case {
        Circuit circuit;
        std::string message;
    };
    auto node = [](GateType g, std::vector<Target> targets, std::vector<double> args = {}) {
        AstNode n;
        n.gate = g;
        n.targets = std::move(targets);
        n.args = std::move(args);
        n.source_line = 1;
        return n;
    };
    std::vector<Case> cases;
    // When any of these four gate types reaches trace directly, it is refused by name.
    for (GateType g : {GateType::MXX, GateType::I, GateType::II_ERROR, GateType::UNKNOWN}) {
        Circuit c;
        c.num_qubits = 2;
        c.nodes.push_back(node(g, {Target{0}, Target{1}}));
        cases.push_back({c, "Unsupported gate type in Front-End: " + std::string(gate_info(g).name)});
    }
    {
        Circuit c;
        // The qubit count alone exceeds `kMaxTraceQubits`, so no nodes are needed.
        c.num_qubits = 65537;
        cases.push_back({c, "Circuit exceeds 65536-qubit VM axis limit: 65537 qubits"});
    }
    {
        Circuit c;
        c.num_qubits = 1;
        c.nodes.push_back(node(GateType::PAULI_CHANNEL_1, {Target{0}}, {0.1, 0.1}));
        cases.push_back({c, "PAULI_CHANNEL_1 takes exactly 3 arguments (p_x, p_y, p_z) but was given 2 (line 1)"});
        // The node targets qubit 1 in a one-qubit circuit, yet the expected error is the argument
        // count, so the count is checked first.
        c.nodes[0] = node(GateType::PAULI_CHANNEL_2, {Target{0}, Target{1}}, {0.1});
        cases.push_back({c, "PAULI_CHANNEL_2 takes exactly 15 arguments (p_ix, p_iy, ..., p_zz) but was given 1 (line 1)"});
        c.nodes[0] = node(GateType::X_ERROR, {Target{0}}, {-0.1});
        cases.push_back({c, "Probability of X_ERROR must be between 0 and 1, got -0.1 (line 1)"});
        c.nodes[0] = node(GateType::R_Z, {Target{0}}, {INFINITY});
        cases.push_back({c, "Rotation angle of R_Z must be finite, got inf (line 1)"});
        // A Pauli-tagged target on qubit 0 with no E before it must be refused as a chain member
        // without a head.
        c.nodes[0] = node(GateType::ELSE_CORRELATED_ERROR, {Target{(1u << Target::kPauliShift) | 0}}, {0.1});
        cases.push_back({c, "ELSE_CORRELATED_ERROR must follow E or ELSE_CORRELATED_ERROR, with only Clifford gates "
                            "and TICKs between (line 1)"});
        // A record target as the control of CY is refused outright; its message carries no line.
        c.nodes[0] = node(GateType::CY, {Target{Target::kRecBit}, Target{0}});
        cases.push_back({c, "CY classical feedback not supported"});
        // The qubit is checked against the circuit's declared `num_qubits`.
        c.nodes[0] = node(GateType::H, {Target{3}});
        cases.push_back({c, "Qubit 3 of H is outside the circuit's 1 qubits (line 1)"});
    }
    for (const Case &c : cases) {
        try {
            trace(c.circuit);
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// ---- Dense reference: the HIR must stand for the circuit's unitary. ----

// The circuit is U = C * V with C its Clifford gates alone (known with their exact phases from stim's gate
// data; SPP as exp(-i (pi/4) P)) and V the non-Clifford gates pulled back through C. The HIR must give V
// exactly, global weight included, and its final tableau must be C up to the phase that tableaus do not carry.
TEST(Trace, HirStandsForTheCircuitUnitary) {
    using test_support::Dense;
    // The fixed seed makes every trial reproducible. SCOPED_TRACE prints the circuit text when a
    // trial fails.
    std::mt19937_64 rng(20240611);
    for (int trial = 0; trial < 400; ++trial) {
        test_support::RandomCircuitOptions options;
        // Each trial uses 1 to 4 qubits and 0 to 11 ops, so the dense matrices stay small.
        options.num_qubits = 1 + rng() % 4;
        options.num_ops = static_cast<int>(rng() % 12);
        const std::string text = test_support::random_circuit_text(rng, options);
        SCOPED_TRACE(text);
        Circuit circuit = parse(text);
        // Forcing the declared width keeps idle qubits inside the unitary's dimension, so the two
        // sides are compared at the same size.
        circuit.num_qubits = options.num_qubits;  // idle qubits too
        const HirModule m = trace(circuit);
        ASSERT_EQ(m.pauli_masks_used, m.pauli_masks.capacity());
        const test_support::CircuitUnitaries u = test_support::circuit_unitaries(circuit);

        // V = C† U is the part of the circuit left after the Clifford gates are removed.
        const Dense v = multiply(adjoint(u.clifford), u.unitary);
        Dense hir = test_support::hir_phase_operator(m);
        // The global weight is applied here, so the comparison checks it too.
        for (cd &x : hir.m) x *= m.global_weight;
        // stim's unitaries are single precision.
        EXPECT_LT(max_distance(v, hir), 1e-5) << "trial " << trial;

        const size_t d = u.clifford.dim;
        const std::vector<std::complex<float>> flat = m.final_tableau->to_flat_unitary_matrix(true);
        Dense f{d, std::vector<cd>(d * d)};
        for (size_t i = 0; i < d * d; ++i) f.m[i] = cd(flat[i].real(), flat[i].imag());
        // The phase is taken from the entry of C with the largest magnitude. That entry is far
        // from zero, so the ratio is well conditioned, and it must have unit modulus before the
        // full comparison.
        size_t best = 0;
        for (size_t i = 0; i < d * d; ++i)
            if (std::abs(u.clifford.m[i]) > std::abs(u.clifford.m[best])) best = i;
        const cd phase = u.clifford.m[best] / f.m[best];
        ASSERT_NEAR(std::abs(phase), 1.0, 1e-5) << "trial " << trial;
        // The tableau's matrix, scaled by that phase, must match C to single precision.
        EXPECT_LT(max_distance(u.clifford, f, phase), 1e-5) << "trial " << trial;
    }
}

}  // namespace
}  // namespace quarvo
