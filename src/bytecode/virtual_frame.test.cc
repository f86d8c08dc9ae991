/*
 * Tests the frame routines against stim, which serves as the reference for Clifford conjugation.
 * Table cases pin localize_pauli, prepare_rotation_axis and swap_axes to exact instruction text
 * and results. They also check that conjugating the input by the emitted gates, or mapping it
 * through the frame, leaves exactly the reported single-axis Pauli. Further tests cover
 * localize_pauli on random Paulis of up to 9 qubits, every queued gate kind against stim's gate
 * tableaus, agreement of lazy and eager flushing on 70 qubits, and the sign-free mapping of noise
 * channels.
 */
#include "bytecode/virtual_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bytecode/clifford_opcode.test.h"
#include "bytecode/instruction_text.h"
#include "stim/gates/gates.h"

using namespace quarvo;
using namespace quarvo::internal;

namespace {

// Dense text, one letter per axis ("_" for I), optionally signed: "-X_Y" is -X0*Y2 on 4 axes.
stim::PauliString<64> pauli(const std::string &text, uint32_t num_qubits) {
    // Letters other than X, Y and Z are identity, and axes past the text's end stay identity; Y
    // sets both the x and the z bit.
    stim::PauliString<64> p(num_qubits);
    size_t start = 0;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        p.sign = text[0] == '-';
        start = 1;
    }
    for (size_t q = 0; start + q < text.size(); ++q) {
        const char c = text[start + q];
        p.xs[q] = c == 'X' || c == 'Y';
        p.zs[q] = c == 'Z' || c == 'Y';
    }
    return p;
}

// Conjugates `p` by the Clifford instructions of `code`, using stim's gate tableaus as the reference.
stim::PauliString<64> conjugate_by(const Bytecode &code, stim::PauliString<64> p) {
    // Instructions for which stim_gate_name returns null are skipped; a pair gate also takes
    // axis_2 as its second target.
    for (const Instruction &ins : code) {
        const char *name = test_support::stim_gate_name(ins);
        if (name == nullptr) {
            continue;
        }
        const stim::Gate &gate = stim::GATE_DATA.at(name);
        std::vector<size_t> targets{ins.axis_1};
        if (gate.flags & stim::GATE_TARGETS_PAIRS) {
            targets.push_back(ins.axis_2);
        }
        stim::PauliStringRef<64> ref = p.ref();
        gate.tableau<64>().apply_within(ref, targets);
    }
    return p;
}

std::vector<std::string> texts(const Bytecode &code) {
    std::vector<std::string> out;
    for (const Instruction &ins : code) {
        out.push_back(format_instruction(ins));
    }
    return out;
}

}  // namespace

TEST(virtual_frame, localize_cases) {
    struct Row {
        const char *name;
        uint32_t k;
        std::string pauli;
        std::vector<std::string> emitted;
        LocalizedPauli result;
    };
    // For xx_dormant_pivot, X sits on axes 1 and 4 with k = 2, so the pivot is 4, the lowest X at
    // or above k, and the fan-out is FRAME_CNOT 4,1; with k = 5 both axes are active, the pivot is
    // 1 and the CNOT is on the array. For negative_yz, Y0*Z2 with k = 0 gives FRAME_CZ 0,2 then
    // FRAME_S 0, whose flip cancels the input's minus.
    const Row rows[] = {
        {"active_z", 4, "___Z____", {}, {3, false, false}},
        {"dormant_x", 2, "_______X", {}, {7, true, false}},
        {"negative_z", 0, "-__Z_____", {}, {2, false, true}},
        {"y_active", 1, "Y_______", {"OP_ARRAY_S 0"}, {0, true, true}},
        {"y_dormant", 0, "Y_______", {"OP_FRAME_S 0"}, {0, true, true}},
        {"zz_fan_in", 2, "ZZ___Z__", {"OP_ARRAY_CNOT 1, 0", "OP_FRAME_CNOT 5, 0"}, {0, false, false}},
        {"zz_all_dormant", 1, "_Z_Z____", {"OP_FRAME_CNOT 3, 1"}, {1, false, false}},
        {"xx_dormant_pivot", 2, "_X__X___", {"OP_FRAME_CNOT 4, 1"}, {4, true, false}},
        {"xx_active_pivot", 5, "_X__X___", {"OP_ARRAY_CNOT 1, 4"}, {1, true, false}},
        {"xz_active", 2, "XZ______", {"OP_ARRAY_CZ 0, 1"}, {0, true, false}},
        {"xz_half_dormant", 1, "XZ______", {"OP_FRAME_CZ 0, 1"}, {0, true, false}},
        {"xy_active", 2, "XY______", {"OP_ARRAY_CNOT 0, 1", "OP_ARRAY_CZ 0, 1", "OP_ARRAY_S 0"}, {0, true, true}},
        {"yy_cancels_y", 2, "YY______", {"OP_ARRAY_CNOT 0, 1", "OP_ARRAY_CZ 0, 1"}, {0, true, true}},
        {"negative_yz", 0, "-Y_Z_____", {"OP_FRAME_CZ 0, 2", "OP_FRAME_S 0"}, {0, true, false}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh 8-qubit context, so the frame starts as the identity.
        CompilerContext ctx(8);
        ctx.active_k = row.k;
        const stim::PauliString<64> p = pauli(row.pauli, 8);
        const LocalizedPauli lp = localize_pauli(ctx, p);
        EXPECT_EQ(texts(ctx.bytecode), row.emitted);
        EXPECT_EQ(lp.axis, row.result.axis);
        EXPECT_EQ(lp.x_basis, row.result.x_basis);
        EXPECT_EQ(lp.sign, row.result.sign);
        // localize_pauli never changes the rank, and leaves exactly one queued gate and one
        // history entry per instruction.
        EXPECT_EQ(ctx.active_k, row.k);
        EXPECT_EQ(ctx.peak_rank, 0u);
        EXPECT_EQ(ctx.active_k_history, std::vector<uint32_t>(ctx.bytecode.size(), row.k));
        EXPECT_EQ(ctx.frame.queued.size(), ctx.bytecode.size());

        // The emitted gates, conjugating by stim's gate tableaus, leave exactly the reported single-axis Pauli.
        stim::PauliString<64> expected(8);
        expected.sign = lp.sign;
        (lp.x_basis ? expected.xs : expected.zs)[lp.axis] = true;
        EXPECT_EQ(conjugate_by(ctx.bytecode, p), expected);
        // The frame agrees with the instructions.
        EXPECT_EQ(map_through_frame(ctx.frame, p.xs.u64, p.zs.u64, 1, p.sign, 8), expected);
    }
}

TEST(virtual_frame, random_paulis_localize_exactly) {
    std::mt19937_64 rng(20261215);
    for (int trial = 0; trial < 300; ++trial) {
        // 1 to 9 qubits, with any active rank from 0 to n.
        const uint32_t n = 1 + rng() % 9;
        CompilerContext ctx(n);
        ctx.active_k = static_cast<uint32_t>(rng() % (n + 1));
        stim::PauliString<64> p(n);
        p.sign = rng() & 1;
        for (uint32_t q = 0; q < n; ++q) {
            const unsigned c = rng() % 4;
            p.xs[q] = c & 1;
            p.zs[q] = c >> 1;
        }
        // Identity Paulis are skipped, because localize_pauli reports them without reducing
        // anything.
        if (!p.xs.not_zero() && !p.zs.not_zero()) {
            continue;
        }
        const LocalizedPauli lp = localize_pauli(ctx, p);
        stim::PauliString<64> expected(n);
        expected.sign = lp.sign;
        (lp.x_basis ? expected.xs : expected.zs)[lp.axis] = true;
        ASSERT_EQ(conjugate_by(ctx.bytecode, p), expected) << p.str();
        // Frame instructions never touch the array: their partners are dormant or the gate is trivial there.
        for (const Instruction &ins : ctx.bytecode) {
            const bool array = ins.opcode >= 6 && ins.opcode <= 13;
            if (array) {
                EXPECT_LT(ins.axis_1, ctx.active_k) << format_instruction(ins);
                // OP_ARRAY_S acts on one axis, so only its axis_1 is checked.
                if (ins.op() != Opcode::OP_ARRAY_S) {
                    EXPECT_LT(ins.axis_2, ctx.active_k) << format_instruction(ins);
                }
            }
        }
    }
}

TEST(virtual_frame, prepare_rotation_axis_cases) {
    struct Row {
        const char *name;
        uint32_t k;
        LocalizedPauli in;
        std::vector<std::string> emitted;
        uint16_t axis;
        uint32_t k_after;
    };
    // In dormant_x_swapped, X on axis 7 with k = 2 is swapped onto axis 2, given a frame H and
    // expanded, so k becomes 3. An active X needs only an array H, and a Z, active or dormant,
    // emits nothing.
    const Row rows[] = {
        {"dormant_x_swapped", 2, {7, true, false}, {"OP_FRAME_SWAP 7, 2", "OP_FRAME_H 2", "OP_EXPAND 2"}, 2, 3},
        {"dormant_x_at_k", 2, {2, true, true}, {"OP_FRAME_H 2", "OP_EXPAND 2"}, 2, 3},
        {"active_x", 3, {1, true, false}, {"OP_ARRAY_H 1"}, 1, 3},
        {"active_z", 3, {1, false, true}, {}, 1, 3},
        {"dormant_z", 3, {6, false, false}, {}, 6, 3},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        CompilerContext ctx(8);
        ctx.active_k = row.k;
        // Seeding peak_rank with k lets the check below show that it rises exactly when active_k
        // does.
        ctx.peak_rank = row.k;
        LocalizedPauli lp = row.in;
        prepare_rotation_axis(ctx, lp);
        EXPECT_EQ(texts(ctx.bytecode), row.emitted);
        EXPECT_EQ(lp.axis, row.axis);
        EXPECT_EQ(lp.sign, row.in.sign);
        EXPECT_EQ(ctx.active_k, row.k_after);
        EXPECT_EQ(ctx.peak_rank, row.k_after);
        // Every instruction, OP_EXPAND included, records the k before the expansion.
        EXPECT_EQ(ctx.active_k_history, std::vector<uint32_t>(ctx.bytecode.size(), row.k));
    }
}

TEST(virtual_frame, swap_axes_cases) {
    struct Row {
        uint32_t k;
        uint16_t a, b;
        std::vector<std::string> emitted;
    };
    // Equal axes emit nothing. Axes 0 and 2 are both below k = 3, so that swap is on the array.
    // Axis 5 is dormant, and with k = 0 every axis is dormant, so those swaps go to the frame.
    const Row rows[] = {
        {3, 1, 1, {}},
        {3, 0, 2, {"OP_ARRAY_SWAP 0, 2"}},
        {3, 2, 5, {"OP_FRAME_SWAP 2, 5"}},
        {0, 4, 6, {"OP_FRAME_SWAP 4, 6"}},
    };
    for (const Row &row : rows) {
        CompilerContext ctx(8);
        ctx.active_k = row.k;
        swap_axes(ctx, row.a, row.b);
        EXPECT_EQ(texts(ctx.bytecode), row.emitted);
        // No queued gate or history entry is left for the no-op swap.
        EXPECT_EQ(ctx.frame.queued.size(), row.emitted.size());
        EXPECT_EQ(ctx.active_k_history.size(), row.emitted.size());
    }
}

TEST(virtual_frame, apply_gate_to_pauli_matches_stim_gates) {
    struct Row {
        QueuedGateKind kind;
        const char *stim_name;
    };
    const Row rows[] = {
        {QueuedGateKind::CNOT, "CX"}, {QueuedGateKind::CZ, "CZ"},     {QueuedGateKind::S, "S"},
        {QueuedGateKind::H, "H"},     {QueuedGateKind::SWAP, "SWAP"},
    };
    // Axes 2 and 70 lie in different words, and each pair is tried in both orders.
    const std::pair<uint16_t, uint16_t> pairs[] = {{0, 1}, {1, 0}, {2, 70}, {70, 2}};
    for (const Row &row : rows) {
        const stim::Gate &gate = stim::GATE_DATA.at(row.stim_name);
        const bool two = gate.flags & stim::GATE_TARGETS_PAIRS;
        for (auto [a, b] : pairs) {
            for (unsigned code = 0; code < 32; ++code) {  // both axes' Paulis and the sign
                // 72 qubits span two words per half, matching the two-word views passed below.
                stim::PauliString<64> p(72);
                p.xs[a] = code & 1;
                p.zs[a] = (code >> 1) & 1;
                p.xs[b] = (code >> 2) & 1;
                p.zs[b] = (code >> 3) & 1;
                p.sign = (code >> 4) & 1;
                stim::PauliString<64> expected = p;
                std::vector<size_t> targets{a};
                if (two) {
                    targets.push_back(b);
                }
                stim::PauliStringRef<64> ref = expected.ref();
                gate.tableau<64>().apply_within(ref, targets);

                bool sign = p.sign;
                // Single-axis kinds get qubit_b 0, as push leaves it; the Pauli on b must come
                // through unchanged, as it does in stim.
                const QueuedGate g{static_cast<uint8_t>(row.kind), a, static_cast<uint16_t>(two ? b : 0)};
                VirtualFrame::apply_gate_to_pauli(g, {p.xs.u64, 2}, {p.zs.u64, 2}, sign);
                p.sign = sign;
                EXPECT_EQ(p, expected) << row.stim_name << " " << a << "," << b << " code " << code;
            }
        }
    }
    // SWAP(a, a) and unknown kinds do nothing.
    stim::PauliString<64> p = pauli("-Y", 1);
    bool sign = p.sign;
    VirtualFrame::apply_gate_to_pauli({4, 0, 0}, {p.xs.u64, 1}, {p.zs.u64, 1}, sign);
    VirtualFrame::apply_gate_to_pauli({9, 0, 0}, {p.xs.u64, 1}, {p.zs.u64, 1}, sign);
    p.sign = sign;
    EXPECT_EQ(p, pauli("-Y", 1));
}

TEST(virtual_frame, flush_keeps_the_mapping) {
    std::mt19937_64 rng(7);
    const uint32_t n = 70;  // two words per half
    VirtualFrame lazy(n);
    VirtualFrame eager(n);
    // lazy replays up to 560 queued gates. eager's threshold is max(128, 70) = 128, so its 140
    // gates are flushed on the first mapping of each round, and the remaining mappings find an
    // empty queue.
    lazy.flush_threshold = 1000;  // never flushes while mapping
    for (int round = 0; round < 4; ++round) {
        for (int g = 0; g < 140; ++g) {
            const auto kind = static_cast<QueuedGateKind>(rng() % 5);
            const auto a = static_cast<uint16_t>(rng() % n);
            auto b = static_cast<uint16_t>(rng() % n);
            // Single-axis kinds get b = 0. Other two-axis kinds never get equal axes, while SWAP
            // may, which exercises its no-op case.
            if (kind == QueuedGateKind::S || kind == QueuedGateKind::H) {
                b = 0;
            } else if (b == a && kind != QueuedGateKind::SWAP) {
                b = static_cast<uint16_t>((a + 1) % n);
            }
            lazy.push(kind, a, b);
            eager.push(kind, a, b);
        }
        ASSERT_EQ(eager.queued.size(), 140u);
        for (int t = 0; t < 20; ++t) {
            stim::PauliString<64> p(n);
            p.sign = rng() & 1;
            for (uint32_t q = 0; q < n; ++q) {
                const unsigned c = rng() % 4;
                p.xs[q] = c & 1;
                p.zs[q] = c >> 1;
            }
            const auto mapped_eager = map_through_frame(eager, p.xs.u64, p.zs.u64, 2, p.sign, n);
            EXPECT_TRUE(eager.queued.empty());  // 140 >= 128 queued: flushed before mapping
            const auto mapped_lazy = map_through_frame(lazy, p.xs.u64, p.zs.u64, 2, p.sign, n);
            EXPECT_EQ(mapped_eager, mapped_lazy);
        }
    }
    // 4 rounds of 140 gates, none of them flushed.
    EXPECT_EQ(lazy.queued.size(), 560u);
    lazy.flush();
    EXPECT_TRUE(lazy.queued.empty());
    // Folding all 560 gates at once must give the same tableau as four flushes of 140.
    EXPECT_EQ(lazy.tableau, eager.tableau);
}

TEST(virtual_frame, noise_channel_rows_drop_signs) {
    VirtualFrame frame(3);
    frame.push(QueuedGateKind::H, 0);
    frame.push(QueuedGateKind::CNOT, 0, 2);
    frame.push(QueuedGateKind::S, 1);
    // Flushed, so mapping uses only the tableau rows and no queue replay.
    frame.flush();
    // Y1 maps to -X1 under S (sign dropped): x bit only. X0 maps through H, CNOT to Z0.
    struct Row {
        uint64_t x, z;
        uint64_t out_x, out_z;
    };
    // In row 3, Z0 maps through H to X0 and through CNOT(0,2) to X0*X2. Row 4, X0*Y1, XORs the
    // images Z0 and X1, giving x 0b010 and z 0b001.
    const Row rows[] = {
        {0b010, 0b010, 0b010, 0b000},
        {0b001, 0b000, 0b000, 0b001},
        {0b000, 0b001, 0b101, 0b000},
        {0b011, 0b010, 0b010, 0b001},
    };
    for (const Row &row : rows) {
        // One input word. The outputs are overwritten on each call, so rows do not carry over.
        frame.map_noise_channel(&row.x, &row.z, 1);
        EXPECT_EQ(frame.noise_x[0], row.out_x);
        EXPECT_EQ(frame.noise_z[0], row.out_z);
    }
}
