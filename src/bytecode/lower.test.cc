/*
 * Tests `lower` first against hand-written tables (printed instruction sequences, counters, source
 * maps, constant-pool contents and limits) and then with two randomized checks. The dense check
 * replays every instruction as an operator on state vectors through apply_instruction. It builds
 * the Clifford instructions alone into a frame and compares frame† · program with the HIR's phase
 * operator, each side scaled by its global weight. The tableau check rebuilds the same frame as a
 * stim tableau through frame_gate while walking the bytecode. It matches each Pauli stored in the
 * constant pool against the HIR operation of the same kind, mapped through the frame as it stands
 * at that instruction.
 */
#include "bytecode/lower.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bytecode/clifford_opcode.test.h"
#include "bytecode/instruction_text.h"
#include "frontend/parser.h"
#include "frontend/random_circuit.test.h"
#include "hir/dense_reference.test.h"
#include "hir/trace.h"
#include "stim/gates/gates.h"

using namespace quarvo;

namespace {

using test_support::cd;
using test_support::Dense;
using test_support::kPi;

// Parses and traces circuit text into the HirModule that `lower` consumes.
HirModule traced(const std::string &text) { return trace(parse(text)); }

// Prints each instruction with format_instruction, so a whole program compares as a vector of
// strings.
std::vector<std::string> texts(const CompiledModule &m) {
    std::vector<std::string> out;
    for (const Instruction &ins : m.bytecode) {
        out.push_back(format_instruction(ins));
    }
    return out;
}

// Gives " 0 1 ... n-1"; for example "H" + qubit_list(3) is "H 0 1 2", a circuit touching n qubits.
std::string qubit_list(uint32_t n) {
    std::string out;
    for (uint32_t q = 0; q < n; ++q) {
        out += " " + std::to_string(q);
    }
    return out;
}

// The frame Clifford an instruction stands for, with its targets: emitted Cliffords, and the H the lowering
// keeps on an axis after measuring it in the X basis.
bool frame_gate(const Instruction &ins, const char *&name, std::vector<size_t> &targets) {
    // Every instruction starts with axis_1 as its target; axis_2 is appended only for a gate that
    // stim flags as taking pairs.
    targets.assign({ins.axis_1});
    // Both of these measurements leave an H on the measured axis, so the frame must see them as an
    // H.
    if (ins.op() == Opcode::OP_MEAS_ACTIVE_INTERFERE || ins.op() == Opcode::OP_MEAS_DORMANT_RANDOM) {
        name = "H";
        return true;
    }
    // stim_gate_name gives null for instructions that stand for no Clifford; the function then
    // returns false and the caller leaves the frame alone.
    name = test_support::stim_gate_name(ins);
    if (name != nullptr && (stim::GATE_DATA.at(name).flags & stim::GATE_TARGETS_PAIRS)) {
        targets.push_back(ins.axis_2);
    }
    return name != nullptr;
}

// One instruction as the operator it applies (EXPAND is the identity: the frame H before it did the work).
void apply_instruction(const Instruction &ins, std::vector<cd> &v) {
    // a and b are the bit masks of the two axes within an amplitude index; for example axis_1 = 2
    // gives a = 4.
    const size_t a = size_t{1} << ins.axis_1, b = size_t{1} << ins.axis_2;
    const double r = 1 / std::sqrt(2.0);
    // diag(1, w) on axis_1: only amplitudes whose axis_1 bit is 1 are scaled.
    auto diag = [&](cd w) {
        for (size_t i = 0; i < v.size(); ++i) {
            if (i & a) v[i] *= w;
        }
    };
    const char *name = test_support::stim_gate_name(ins);
    const std::string g = name ? name : "";
    if (g == "CX") {
        for (size_t i = 0; i < v.size(); ++i) {
            // Each pair is visited once, from the index with the control set and the target clear,
            // and swapped with its target-set partner.
            if ((i & a) && !(i & b)) std::swap(v[i], v[i | b]);
        }
    } else if (g == "CZ") {
        for (size_t i = 0; i < v.size(); ++i) {
            if ((i & a) && (i & b)) v[i] = -v[i];
        }
    } else if (g == "SWAP") {
        for (size_t i = 0; i < v.size(); ++i) {
            // From an index with bit a set and bit b clear, (i ^ a) | b exchanges the two bits;
            // with a = 1 and b = 2, index 1 swaps with 2, and each pair is handled once.
            if ((i & a) && !(i & b)) std::swap(v[i], v[(i ^ a) | b]);
        }
    } else if (g == "H") {
        for (size_t i = 0; i < v.size(); ++i) {
            // Each (lo, hi) pair is handled once, from the index whose axis bit is clear.
            if (!(i & a)) {
                const cd lo = v[i], hi = v[i | a];
                v[i] = (lo + hi) * r;
                v[i | a] = (lo - hi) * r;
            }
        }
    } else if (g == "S") {
        diag(cd(0, 1));
    } else if (g == "S_DAG") {
        diag(cd(0, -1));
    } else if (ins.op() == Opcode::OP_ARRAY_T) {
        diag(std::polar(1.0, kPi / 4));
    } else if (ins.op() == Opcode::OP_ARRAY_T_DAG) {
        diag(std::polar(1.0, -kPi / 4));
    } else if (ins.op() == Opcode::OP_ARRAY_ROT) {
        // The rotation's diagonal entry is stored in the instruction itself as weight_re +
        // i·weight_im.
        diag(cd(ins.weight_re, ins.weight_im));
    } else if (ins.op() == Opcode::OP_ARRAY_PAULI_T || ins.op() == Opcode::OP_ARRAY_PAULI_T_DAG) {
        // Builds (1+w)/2·I + (1−w)/2·P, which leaves P's +1 eigenspace alone and multiplies its −1
        // eigenspace by w. P is X on `mask` and Z on `z_mask`, times i^{popcount(x∧z)} so that
        // each overlapping X·Z becomes a Y.
        const cd w = std::polar(1.0, ins.op() == Opcode::OP_ARRAY_PAULI_T ? kPi / 4 : -kPi / 4);
        const cd ic = std::pow(cd(0, 1), std::popcount(ins.mask & ins.z_mask) % 4);
        // Each input amplitude feeds two outputs (m and m ^ mask), so the result is built in a
        // fresh vector.
        std::vector<cd> out(v.size());
        for (size_t m = 0; m < v.size(); ++m) {
            // Z on z_mask applied to basis state m contributes (−1)^{popcount(z_mask ∧ m)}.
            const double sign = (std::popcount(ins.z_mask & m) & 1) ? -1.0 : 1.0;
            out[m] += (1.0 + w) / 2.0 * v[m];
            out[m ^ ins.mask] += (1.0 - w) / 2.0 * ic * sign * v[m];
        }
        v = out;
    } else if (ins.op() == Opcode::OP_ARRAY_PARITY_T || ins.op() == Opcode::OP_ARRAY_PARITY_T_DAG) {
        // The parity set is axis_1 plus the mask axes; "OP_ARRAY_PARITY_T 0 parity_mask=0x1e"
        // covers 0x1e | 0x1 = 0x1f, axes 0 to 4, and every amplitude with odd parity over them
        // gets w.
        const uint64_t axes = ins.mask | a;
        const cd w = std::polar(1.0, ins.op() == Opcode::OP_ARRAY_PARITY_T ? kPi / 4 : -kPi / 4);
        for (size_t i = 0; i < v.size(); ++i) {
            if (std::popcount(i & axes) & 1) v[i] *= w;
        }
    }
}

}  // namespace

// Each row gives the circuit, the exact printed program, the peak rank, and active_k_history with
// one entry per instruction. In these rows each entry is the active rank before that instruction:
// after OP_EXPAND the next entry is one higher, and after measuring an active axis it drops.
TEST(lower, instruction_sequences) {
    struct Row {
        const char *circuit;
        std::vector<std::string> code;
        uint32_t peak_rank;
        std::vector<uint32_t> history;
    };
    // "X 0 then T 0" becomes T_DAG because the frame's X flips the sign of Z. The R row measures
    // into rec[1], a slot numbered after the circuit's own measurement, and conditions a Pauli on
    // it.
    const Row rows[] = {
        {"T 0", {"OP_ARRAY_T 0"}, 0, {0}},
        {"T_DAG 0", {"OP_ARRAY_T_DAG 0"}, 0, {0}},
        {"X 0\nT 0", {"OP_ARRAY_T_DAG 0"}, 0, {0}},
        {"H 0\nT 0", {"OP_FRAME_H 0", "OP_EXPAND 0", "OP_ARRAY_T 0"}, 1, {0, 0, 1}},
        {"H 0\nT 0\nM 0",
         {"OP_FRAME_H 0", "OP_EXPAND 0", "OP_ARRAY_T 0", "OP_MEAS_ACTIVE_DIAGONAL 0 -> rec[0]"}, 1, {0, 0, 1, 1}},
        {"H 0\nT 0\nH 0\nM 0\nT 0",
         {"OP_FRAME_H 0", "OP_EXPAND 0", "OP_ARRAY_T 0", "OP_MEAS_ACTIVE_INTERFERE 0 -> rec[0]", "OP_ARRAY_T 0"},
         1, {0, 0, 1, 1, 0}},
        {"H 0 1\nT 0 1\nM !0",
         {"OP_FRAME_H 0", "OP_EXPAND 0", "OP_ARRAY_T 0", "OP_FRAME_H 1", "OP_EXPAND 1", "OP_ARRAY_T 1",
          "OP_ARRAY_SWAP 0, 1", "OP_MEAS_ACTIVE_DIAGONAL 1 -> rec[0] (invert)"},
         2, {0, 0, 1, 1, 1, 2, 2, 2}},
        {"H 0 1\nT 1\nCX 0 1\nT 1",
         {"OP_FRAME_SWAP 1, 0", "OP_FRAME_H 0", "OP_EXPAND 0", "OP_ARRAY_T 0", "OP_FRAME_CZ 1, 0", "OP_FRAME_H 1",
          "OP_EXPAND 1", "OP_ARRAY_T 1"},
         2, {0, 0, 0, 1, 1, 1, 1, 2}},
        // A T on Z0 .. Z4 with all five axes active: one parity phase, nothing gathered, no fan back.
        {"H 0 1 2 3 4\nT 0 1 2 3 4\nCX 0 4 1 4 2 4 3 4\nT 4",
         {"OP_FRAME_H 0", "OP_EXPAND 0", "OP_ARRAY_T 0", "OP_FRAME_H 1", "OP_EXPAND 1", "OP_ARRAY_T 1",
          "OP_FRAME_H 2", "OP_EXPAND 2", "OP_ARRAY_T 2", "OP_FRAME_H 3", "OP_EXPAND 3", "OP_ARRAY_T 3",
          "OP_FRAME_H 4", "OP_EXPAND 4", "OP_ARRAY_T 4", "OP_ARRAY_PARITY_T 0 parity_mask=0x1e"},
         5, {0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5}},
        {"H 0 2\nM 0 1 2\nMY 1",
         {"OP_MEAS_DORMANT_RANDOM 0 -> rec[0]", "OP_MEAS_DORMANT_STATIC 1 -> rec[1]",
          "OP_MEAS_DORMANT_RANDOM 2 -> rec[2]", "OP_FRAME_S 1", "OP_MEAS_DORMANT_RANDOM 1 -> rec[3] (invert)"},
         0, {0, 0, 0, 0, 0}},
        {"MPAD 1 0\nM !3",
         {"OP_MEAS_DORMANT_STATIC 0 -> rec[0] (invert) (identity)", "OP_MEAS_DORMANT_STATIC 0 -> rec[1] (identity)",
          "OP_MEAS_DORMANT_STATIC 3 -> rec[2] (invert)"},
         0, {0, 0, 0}},
        {"M 0\nCX rec[-1] 1\nREADOUT_NOISE(0.2) 0\nEXP_VAL X0*Z1\nOBSERVABLE_INCLUDE(2) rec[-1]\nX_ERROR(0.1) 1",
         {"OP_MEAS_DORMANT_STATIC 0 -> rec[0]", "OP_APPLY_PAULI cp_mask=0 if rec[0]", "OP_READOUT_NOISE cp_entry=0",
          "OP_EXP_VAL cp=0 -> exp[0]", "OP_OBSERVABLE cp_targets=0 -> obs[2]", "OP_NOISE cp_site=0"},
         0, {0, 0, 0, 0, 0, 0}},
        {"R 0\nM 0",
         {"OP_MEAS_DORMANT_STATIC 0 -> rec[1]", "OP_APPLY_PAULI cp_mask=0 if rec[1]",
          "OP_MEAS_DORMANT_STATIC 0 -> rec[0]"},
         0, {0, 0, 0}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.circuit);
        // Default options, so parity phases are on here.
        const CompiledModule m = lower(traced(row.circuit));
        EXPECT_EQ(texts(m), row.code);
        EXPECT_EQ(m.peak_rank, row.peak_rank);
        EXPECT_EQ(m.source_map.active_k_history, row.history);
    }
}

// R adds one measurement slot beyond the two M results, so total_meas_slots is 3.
// OBSERVABLE_INCLUDE(1) gives indices 0 and 1, so num_observables is 2. The expected_observables
// bytes are stored as given, all three.
TEST(lower, counters_and_source_map) {
    const HirModule h = traced("R 0\nH 1\nT 1\nM 0 1\nDETECTOR rec[-1]\nOBSERVABLE_INCLUDE(1) rec[-2]\nEXP_VAL Z0");
    const uint8_t obs[] = {1, 0, 1};
    const CompiledModule m = lower(h, {}, {}, obs);
    EXPECT_EQ(m.num_qubits, 2u);
    EXPECT_EQ(m.num_measurements, 2u);
    EXPECT_EQ(m.total_meas_slots, 3u);
    EXPECT_EQ(m.num_detectors, 1u);
    EXPECT_EQ(m.num_observables, 2u);
    EXPECT_EQ(m.num_exp_vals, 1u);
    EXPECT_FALSE(m.has_postselection);
    EXPECT_EQ(m.expected_observables, (std::vector<uint8_t>{1, 0, 1}));
    // R (2 ops), T (4 instructions), M 0, M 1, DETECTOR, OBSERVABLE, EXP_VAL: one entry per instruction.
    EXPECT_EQ(m.source_map.num_entries(), m.bytecode.size());
    EXPECT_EQ(m.source_map.offsets.size(), m.bytecode.size() + 1);
    EXPECT_EQ(m.source_map.lines, (std::vector<uint32_t>{1, 1, 3, 3, 3, 3, 4, 4, 5, 6, 7}));

    // With one HIR source-map entry removed, `lower` emits the same bytecode but an empty source
    // map: offsets {0}, no lines and no history.
    HirModule short_map = h;
    short_map.source_map.pop_back();
    const CompiledModule unmapped = lower(short_map);
    EXPECT_EQ(unmapped.bytecode.size(), m.bytecode.size());
    EXPECT_EQ(unmapped.source_map.offsets, std::vector<uint32_t>{0});
    EXPECT_TRUE(unmapped.source_map.lines.empty());
    EXPECT_TRUE(unmapped.source_map.active_k_history.empty());
}

// post marks detector 1 for postselection and expected marks detector 0 as expecting one; bytes
// not given count as 0. The first three instructions are the measurements.
TEST(lower, detectors_postselection_and_expected_parities) {
    const HirModule h = traced("M 0 1 2\nDETECTOR rec[-3]\nDETECTOR rec[-2]\nDETECTOR rec[-1] rec[-2]");
    const uint8_t post[] = {0, 1};
    const uint8_t expected[] = {1};
    const CompiledModule m = lower(h, post, expected, {});
    ASSERT_EQ(m.bytecode.size(), 6u);
    EXPECT_EQ(m.bytecode[3], make_detector(0, 0, ExpectedParity::One));
    // A postselected detector becomes OP_POSTSELECT instead of OP_DETECTOR, and has_postselection
    // is set.
    EXPECT_EQ(m.bytecode[4], make_postselect(1, 1, ExpectedParity::Zero));
    EXPECT_EQ(m.bytecode[5], make_detector(2, 2, ExpectedParity::Zero));
    // This expect-one detector carries flags 8, the same FLAG_EXPECT_ONE that the loop below
    // checks.
    EXPECT_EQ(m.bytecode[3].flags, 8);
    EXPECT_TRUE(m.has_postselection);
    // Targets are absolute record indices in the order written: rec[-1] rec[-2] after three
    // measurements gives {2, 1}.
    EXPECT_EQ(m.constant_pool.detector_targets, (std::vector<std::vector<uint32_t>>{{0}, {1}, {2, 1}}));

    const uint8_t all[] = {7, 7, 7, 7};  // nonzero bytes count as set; extra bytes are ignored
    const CompiledModule m2 = lower(h, {}, all, {});
    for (size_t i = 3; i < 6; ++i) {
        EXPECT_EQ(m2.bytecode[i].opcode, static_cast<uint8_t>(Opcode::OP_DETECTOR));
        EXPECT_EQ(m2.bytecode[i].flags, FLAG_EXPECT_ONE);
    }
    EXPECT_FALSE(m2.has_postselection);
}

// X_ERROR has one channel and DEPOLARIZE1 has three, while PAULI_CHANNEL_1 with all-zero
// probabilities keeps none. That makes four channel masks in total, numbered site by site, so site
// 1's channels are 1, 2 and 3.
TEST(lower, noise_sites_masks_and_hazards) {
    const HirModule h = traced("H 0\nCX 0 1\nX_ERROR(1) 0\nDEPOLARIZE1(0.3) 1\nPAULI_CHANNEL_1(0, 0, 0) 2");
    const CompiledModule m = lower(h);
    const ConstantPool &pool = m.constant_pool;
    ASSERT_EQ(pool.noise_sites.size(), 3u);
    EXPECT_EQ(pool.noise_sites[0].channels.size(), 1u);
    EXPECT_EQ(pool.noise_sites[1].channels.size(), 3u);
    EXPECT_TRUE(pool.noise_sites[2].channels.empty());
    EXPECT_EQ(pool.noise_masks.capacity(), 4u);
    for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(pool.noise_sites[1].channels[c].channel_mask_idx, c + 1);
        EXPECT_EQ(pool.noise_sites[1].channels[c].prob, h.noise_sites[1].channels[c].prob);
    }
    // Site 0 has p = 1, which is clamped to kMaxSiteProbability before −ln(1 − p), giving about
    // 36.74 instead of infinity.
    const double h0 = -std::log1p(-0.9999999999999999);
    EXPECT_NEAR(h0, 36.7368005696771, 1e-9);
    ASSERT_EQ(pool.noise_hazards.size(), 3u);
    EXPECT_EQ(pool.noise_hazards[0], h0);
    double p1 = 0;
    for (const NoiseChannel &c : h.noise_sites[1].channels) p1 += c.prob;
    // Hazards are running totals: each site adds −ln(1 − sum of its channel probabilities) to the
    // previous entry.
    EXPECT_EQ(pool.noise_hazards[1], h0 + -std::log1p(-p1));
    // An empty site adds nothing, so its hazard repeats the one before.
    EXPECT_EQ(pool.noise_hazards[2], pool.noise_hazards[1]);
    // No T gates: the frame stays the identity, so the channel masks are the HIR's (signs dropped).
    for (uint64_t slot = 0; slot < 4; ++slot) {
        const ConstPauliMaskView hir_mask = h.noise_channel_masks.at(slot);
        EXPECT_EQ(pool.noise_masks.at(slot).x[0], hir_mask.x[0]);
        EXPECT_EQ(pool.noise_masks.at(slot).z[0], hir_mask.z[0]);
        EXPECT_EQ(*pool.noise_masks.at(slot).sign, 0);
    }
}

// With an X before it, T on −Z equals e^{iπ/4}·T_DAG, so the lowering emits T_DAG and moves that
// factor into the global weight. For R_Z the sign instead conjugates the stored diagonal entry,
// with a factor of 1.
TEST(lower, global_weight_of_signed_rotations) {
    struct Row {
        const char *circuit;
        cd lowering_factor;  // what the lowering multiplies in on top of the HIR's weight
        std::vector<std::string> code;
    };
    const Row rows[] = {
        {"T 0", 1.0, {"OP_ARRAY_T 0"}},
        {"X 0\nT 0", std::polar(1.0, kPi / 4), {"OP_ARRAY_T_DAG 0"}},
        {"X 0\nT_DAG 0", std::polar(1.0, -kPi / 4), {"OP_ARRAY_T 0"}},
        {"X 0\nR_Z(0.5) 0", 1.0, {"OP_ARRAY_ROT 0 z=(6.12323e-17, -1)"}},
        {"R_Z(0.5) 0", 1.0, {"OP_ARRAY_ROT 0 z=(6.12323e-17, 1)"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.circuit);
        const HirModule h = traced(row.circuit);
        const CompiledModule m = lower(h);
        EXPECT_EQ(texts(m), row.code);
        EXPECT_NEAR(std::abs(m.constant_pool.global_weight - h.global_weight * row.lowering_factor), 0.0, 1e-15);
    }
}

TEST(lower, identity_paulis_on_phase_operations_emit_nothing) {
    // Passes may leave a T or a rotation on the identity; it is a global phase, never an axis.
    struct Row {
        OpType type;
        uint8_t sign;
        cd factor;
    };
    const Row rows[] = {
        {OpType::T_GATE, 0, 1.0},
        {OpType::T_GATE, 1, std::polar(1.0, kPi / 4)},
        {OpType::PHASE_ROTATION, 0, 1.0},
        {OpType::PHASE_ROTATION, 1, 1.0},
    };
    for (const Row &row : rows) {
        HirModule h = traced(row.type == OpType::T_GATE ? "T 0" : "R_Z(0.3) 0");
        PauliMaskView mask = h.pauli_masks.at(h.ops[0].mask_idx);
        mask.z[0] = 0;
        *mask.sign = row.sign;
        const CompiledModule m = lower(h);
        EXPECT_TRUE(m.bytecode.empty());
        // For T on −I, the −1 eigenvalue branch applies, so the whole state gains e^{iπ/4}, which
        // only the global weight records.
        EXPECT_NEAR(std::abs(m.constant_pool.global_weight - h.global_weight * row.factor), 0.0, 1e-15);
    }
}

TEST(lower, limits) {
    HirModule wide;
    // An otherwise empty module with 65537 qubits is enough to reach the axis check.
    wide.num_qubits = 65537;
    try {
        lower(wide);
        FAIL() << "expected the axis limit";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Circuit exceeds 65536-qubit VM axis limit: 65537 qubits");
    }

    // Each T on a qubit put in superposition by H expands one axis, so 62 qubits peak at exactly
    // kMaxPeakRank and 63 must throw.
    const CompiledModule at_limit = lower(traced("H" + qubit_list(62) + "\nT" + qubit_list(62)));
    EXPECT_EQ(at_limit.peak_rank, 62u);
    try {
        lower(traced("H" + qubit_list(63) + "\nT" + qubit_list(63)));
        FAIL() << "expected the peak-rank limit";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(),
                     "peak active rank (63) >= 63: would cause undefined behavior in SVM 1ULL << k shifts");
    }
}

// Unitary circuits: the program's operators, undone by its own Clifford instructions, equal the HIR's
// operators, global weights included. This pins every sign and phase choice of the lowering.
TEST(lower, random_unitary_programs_match_the_hir_densely) {
    // A fixed seed; n cycles through 2, 3 and 4 qubits. Only unitary gates appear, so every
    // instruction is an operator.
    std::mt19937_64 rng(1215);
    for (int trial = 0; trial < 60; ++trial) {
        const uint32_t n = 2 + trial % 3;
        const std::string text = test_support::random_circuit_text(rng, {.num_qubits = n, .num_ops = 25,
                                                                         .hadamard_layer = true});
        SCOPED_TRACE(text);
        const HirModule h = traced(text);
        // Both lowering modes must produce the same operator.
        for (bool parity_phases : {true, false}) {
        SCOPED_TRACE(parity_phases ? "parity phases" : "CNOT fans");
        LoweringOptions options;
        options.parity_phases = parity_phases;
        const CompiledModule m = lower(h, {}, {}, {}, options);

        Dense program = Dense::identity(n);
        Dense frame = Dense::identity(n);
        // The program takes every instruction, and the frame only those that stand for a Clifford
        // gate.
        for (const Instruction &ins : m.bytecode) {
            program.apply_map([&](std::vector<cd> &v) { apply_instruction(ins, v); });
            if (test_support::stim_gate_name(ins) != nullptr) {
                frame.apply_map([&](std::vector<cd> &v) { apply_instruction(ins, v); });
            }
        }
        // Multiplying by frame† removes the emitted Cliffords, leaving only the phase operations
        // the HIR describes.
        const Dense undone = multiply(adjoint(frame), program);
        const Dense reference = test_support::hir_phase_operator(h);
        double err = 0;
        for (size_t i = 0; i < undone.m.size(); ++i) {
            // The global weights carry the phases each side moved out of its operators, so entries
            // are compared after scaling by them.
            err = std::max(err, std::abs(m.constant_pool.global_weight * undone.m[i] - h.global_weight * reference.m[i]));
        }
        EXPECT_LT(err, 1e-9);
        }
    }
}

// Every circuit family: the final tableau is the inverse of the emitted frame followed by the HIR's, and
// every Pauli stored in the constant pool is the HIR's Pauli mapped through the frame at its point.
TEST(lower, random_programs_final_tableau_and_pool_paulis) {
    // The mixed circuits include measurements, conditional Paulis, expectation values and noise,
    // on 2 to 5 qubits.
    std::mt19937_64 rng(99);
    for (int trial = 0; trial < 60; ++trial) {
        const uint32_t n = 2 + trial % 4;
        const std::string text = test_support::random_circuit_text(rng, {.num_qubits = n, .num_ops = 30,
                                                                         .mixed = true, .hadamard_layer = true});
        SCOPED_TRACE(text);
        const HirModule h = traced(text);
        const CompiledModule m = lower(h);
        const ConstantPool &pool = m.constant_pool;

        stim::Tableau<64> frame = stim::Tableau<64>::identity(n);
        size_t next_op = 0, next_cp = 0, next_exp = 0, next_channel = 0;
        // Only the first 64-bit word is read, which holds every qubit since n is at most 5.
        auto hir_pauli = [&](uint32_t slot) {
            stim::PauliString<64> p(n);
            const ConstPauliMaskView v = h.pauli_masks.at(slot);
            p.xs.u64[0] = v.x[0];
            p.zs.u64[0] = v.z[0];
            p.sign = *v.sign;
            return p;
        };
        auto pool_pauli = [&](const PauliMaskArena &arena, uint64_t slot) {
            stim::PauliString<64> p(n);
            const ConstPauliMaskView v = arena.at(slot);
            p.xs.u64[0] = v.x[0];
            p.zs.u64[0] = v.z[0];
            p.sign = *v.sign;
            return p;
        };
        for (const Instruction &ins : m.bytecode) {
            const char *name;
            std::vector<size_t> targets;
            // These three opcodes each store Paulis in the constant pool that must equal the HIR's
            // Paulis mapped through the current frame.
            const bool classical = ins.op() == Opcode::OP_APPLY_PAULI || ins.op() == Opcode::OP_EXP_VAL ||
                                   ins.op() == Opcode::OP_NOISE;
            if (classical) {
                // Find the HIR operation this instruction came from (the next one of its kind).
                const OpType want = ins.op() == Opcode::OP_APPLY_PAULI ? OpType::CONDITIONAL_PAULI
                                    : ins.op() == Opcode::OP_EXP_VAL   ? OpType::EXP_VAL
                                                                       : OpType::NOISE;
                while (h.ops[next_op].op_type != want) ++next_op;
                // HIR operations of each kind are consumed in order, matching the order in which
                // the lowering emitted them.
                const HeisenbergOp &op = h.ops[next_op++];
                if (want == OpType::NOISE) {
                    // Each channel of the site is checked in order; the sign is cleared because
                    // the pool stores noise masks unsigned.
                    for (const NoiseChannel &c : h.noise_sites[op.index].channels) {
                        stim::PauliString<64> p(n);
                        p.xs.u64[0] = h.noise_channel_masks.at(c.channel_mask_idx).x[0];
                        p.zs.u64[0] = h.noise_channel_masks.at(c.channel_mask_idx).z[0];
                        stim::PauliString<64> mapped = frame(p);
                        mapped.sign = false;
                        EXPECT_EQ(pool_pauli(pool.noise_masks, next_channel++), mapped);
                    }
                } else {
                    const PauliMaskArena &arena = want == OpType::EXP_VAL ? pool.exp_val_masks : pool.cp_masks;
                    uint64_t &next = want == OpType::EXP_VAL ? next_exp : next_cp;
                    // Conditional-Pauli and expectation masks keep the sign that the frame mapping
                    // produces.
                    EXPECT_EQ(pool_pauli(arena, next++), frame(hir_pauli(op.mask_idx)));
                }
            }
            // The frame is updated only after the pool check, so pool Paulis are compared against
            // the frame before this instruction.
            if (frame_gate(ins, name, targets)) {
                frame.inplace_scatter_append(stim::GATE_DATA.at(name).tableau<64>(), targets);
            }
            if (ins.op() == Opcode::OP_MEAS_ACTIVE_PARITY) {
                // The measurement is the CNOT fan onto its pivot and the swap to the top axis first.
                for (size_t q = 0; q < 64; ++q) {
                    if ((ins.z_mask >> q) & 1) {
                        frame.inplace_scatter_append(stim::GATE_DATA.at("CX").tableau<64>(), {q, size_t{ins.axis_1}});
                    }
                }
                if (ins.axis_1 != ins.axis_2) {
                    frame.inplace_scatter_append(stim::GATE_DATA.at("SWAP").tableau<64>(), {size_t{ins.axis_1}, size_t{ins.axis_2}});
                }
            }
        }
        // Every pool entry must have been matched, none left over.
        EXPECT_EQ(next_cp, pool.cp_masks.capacity());
        EXPECT_EQ(next_exp, pool.exp_val_masks.capacity());
        EXPECT_EQ(next_channel, pool.noise_masks.capacity());
        ASSERT_TRUE(pool.final_tableau.has_value());
        // The stored final tableau is the inverse of the emitted frame followed by the HIR's final
        // tableau.
        EXPECT_EQ(*pool.final_tableau, frame.inverse().then(*h.final_tableau));
    }
}
