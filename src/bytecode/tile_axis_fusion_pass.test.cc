/*
 * Tests the tile fusion pass by running it on hand-built or random instruction lists and comparing
 * the resulting bytecode, constant pool and source map with expectations. The table cases check
 * which runs fuse and that a second run changes nothing. A fixed permutation tile checks one
 * variant's matrix against a product of 4x4 matrices. Random trials hand the original and fused
 * modules to a shared helper that compares their action for every frame state. A last table checks
 * that the active rank reached before a run decides whether it fuses.
 */
#include "bytecode/tile_axis_fusion_pass.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bytecode/fusion_replay.test.h"

using namespace quarvo;

namespace {

using Code = std::vector<Instruction>;
using cd = std::complex<double>;
using M4 = std::array<cd, 16>;

// Copies the bytecode into a plain vector so EXPECT_EQ can compare it with a Code literal.
Code code_of(const CompiledModule &p) { return Code(p.bytecode.begin(), p.bytecode.end()); }

CompiledModule run_pass(const Code &code) {
    CompiledModule p = fusion_test::program_with_lines(code);
    TileAxisFusionPass().run(p);
    return p;
}

// Row-major 4x4 product a * b, so mul4(swap, mul4(cz, cnot)) applies cnot first, then cz, then
// swap.
M4 mul4(const M4 &a, const M4 &b) {
    M4 out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int t = 0; t < 4; ++t) out[4 * r + c] += a[4 * r + t] * b[4 * t + c];
    return out;
}

}  // namespace

// Besides the output code, each case checks that the source map has one entry per output
// instruction. It also checks that a second run leaves code and pool unchanged, which follows
// because an existing OP_ARRAY_U4 is neither an anchor nor a tile member.
TEST(tile_axis_fusion_pass, fuses_anchored_runs_of_three_array_members) {
    struct Case {
        std::string name;
        Code in;
        Code out;
    };
    // A run starts only at an anchor, so an earlier single-axis gate is copied. Frame-only gates
    // join a run without counting, so "does not count" has two array members (cnot, h) and stays,
    // while "is absorbed" gains t(1) for three and fuses. In "third axis", h(2) cuts the first run
    // at two members, and the later cz, h pair also has only two.
    const std::vector<Case> cases = {
        {"cnot h cnot", {make_array_cnot(0, 1), make_array_h(0), make_array_cnot(1, 0)}, {make_array_u4(0, 1, 0)}},
        {"axes ordered low, high", {make_array_cz(3, 1), make_array_h(3), make_array_swap(1, 3)},
         {make_array_u4(1, 3, 0)}},
        {"two array members stay", {make_array_cnot(0, 1), make_array_t(1)}, {make_array_cnot(0, 1), make_array_t(1)}},
        {"single-axis member before the anchor stays outside",
         {make_array_h(0), make_array_cnot(0, 1), make_array_cz(0, 1), make_array_swap(0, 1)},
         {make_array_h(0), make_array_u4(0, 1, 0)}},
        {"frame-only pair member does not count",
         {make_array_cnot(0, 1), make_frame_cz(1, 0), make_array_h(0)},
         {make_array_cnot(0, 1), make_frame_cz(1, 0), make_array_h(0)}},
        {"frame-only pair member is absorbed",
         {make_array_cnot(0, 1), make_frame_cz(1, 0), make_array_h(0), make_frame_swap(0, 1), make_array_t(1)},
         {make_array_u4(0, 1, 0)}},
        {"third axis ends the run",
         {make_array_cnot(0, 1), make_array_h(0), make_array_h(2), make_array_cz(0, 1), make_array_h(1)},
         {make_array_cnot(0, 1), make_array_h(0), make_array_h(2), make_array_cz(0, 1), make_array_h(1)}},
        {"other pair ends the run",
         {make_array_cnot(0, 1), make_array_h(0), make_array_cnot(0, 2), make_array_h(2)},
         {make_array_cnot(0, 1), make_array_h(0), make_array_cnot(0, 2), make_array_h(2)}},
        {"existing U4 ends the run", {make_array_cnot(0, 1), make_array_u4(0, 1, 9), make_array_h(0)},
         {make_array_cnot(0, 1), make_array_u4(0, 1, 9), make_array_h(0)}},
    };
    for (const Case &c : cases) {
        CompiledModule p = run_pass(c.in);
        EXPECT_EQ(code_of(p), c.out) << c.name;
        // Fused instructions share one source-map entry, so the entry count drops with the code.
        EXPECT_EQ(p.source_map.num_entries(), c.out.size()) << c.name;
        const Code once = code_of(p);
        const size_t entries = p.constant_pool.u4_matrices.size();
        TileAxisFusionPass().run(p);
        EXPECT_EQ(code_of(p), once) << c.name;
        EXPECT_EQ(p.constant_pool.u4_matrices.size(), entries) << c.name;
    }
}

TEST(tile_axis_fusion_pass, merged_entry_keeps_all_lines_and_the_last_active_dimension) {
    const CompiledModule p =
        run_pass({make_array_h(4), make_array_cnot(0, 1), make_array_h(0), make_array_cnot(1, 0), make_noise(0)});
    EXPECT_EQ(code_of(p), (Code{make_array_h(4), make_array_u4(0, 1, 0), make_noise(0)}));
    EXPECT_EQ(p.source_map.lines, (std::vector<uint32_t>{100, 101, 102, 103, 104}));
    EXPECT_EQ(p.source_map.offsets, (std::vector<uint32_t>{0, 1, 4, 5}));
    EXPECT_EQ(p.source_map.active_k_history, (std::vector<uint32_t>{0, 3, 4}));
}

// Variant 0 starts with every frame bit clear, and pure array permutations set none, so the phase
// stays 1 and out_bits stays 0. In cnot(2,3) axis 2 is lo and is the control, so basis index 1 (lo
// set) maps to 3.
TEST(tile_axis_fusion_pass, permutation_tile_without_frame) {
    const CompiledModule p = run_pass({make_array_cnot(2, 3), make_array_cz(2, 3), make_array_swap(3, 2)});
    ASSERT_EQ(p.constant_pool.u4_matrices.size(), 1u);
    const FusedU4Variant &v = p.constant_pool.u4_matrices[0][0];
    // Basis 2 * (bit of hi) + (bit of lo); the CNOT's control is lo.
    const M4 cnot = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};
    const M4 cz = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1};
    const M4 swap = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(v.matrix, mul4(swap, mul4(cz, cnot)));
    EXPECT_EQ(v.phase, cd(1.0));
    EXPECT_EQ(v.out_bits, 0);
}

// Random tiles: from every one of the 16 incoming frame states of the pair the fused instruction leaves
// the amplitudes, the frame and gamma exactly as the run did, on every interpreter build.
TEST(tile_axis_fusion_pass, fused_entry_acts_as_the_run_for_every_frame_state) {
    // A fixed seed makes every trial reproducible.
    std::mt19937_64 gen(7);
    constexpr uint32_t kActive = 4;
    for (int trial = 0; trial < 120; ++trial) {
        const auto a = static_cast<uint16_t>(gen() % kActive);
        // Adding 1 to 3 to a modulo 4 never returns a. For example, a = 3 with a draw of 2 gives
        // (3 + 1 + 2) % 4 = 2.
        const auto b = static_cast<uint16_t>((a + 1 + gen() % (kActive - 1)) % kActive);
        const auto two_axis = [&](unsigned pick, bool flip) {
            const uint16_t p = flip ? b : a, q = flip ? a : b;
            switch (pick) {
                case 0: return make_array_cnot(p, q);
                case 1: return make_array_cz(p, q);
                case 2: return make_array_swap(p, q);
                case 3: return make_frame_cnot(p, q);
                case 4: return make_frame_cz(p, q);
                default: return make_frame_swap(p, q);
            }
        };
        // The first gate is picked from the three array pair gates, so it is an anchor; flip
        // orders its two axes either way.
        Code run = {two_axis(gen() % 3, gen() % 2 != 0)};
        size_t array_members = 1;
        const size_t length = 3 + gen() % 10;
        // The loop stops only when the run reaches its drawn length of 3 to 12 and also has at
        // least three array members, so it meets the pass's count threshold.
        while (run.size() < length || array_members < 3) {
            const unsigned pick = gen() % 15;
            const uint16_t q = gen() % 2 ? a : b;
            const double angle = std::uniform_real_distribution<double>(-3.2, 3.2)(gen);
            Instruction ins;
            if (pick < 6) {
                ins = two_axis(pick, gen() % 2 != 0);
            } else {
                switch (pick) {
                    case 6: ins = make_frame_h(q); break;
                    case 7: ins = make_frame_s(q); break;
                    case 8: ins = make_frame_s_dag(q); break;
                    case 9: ins = make_array_h(q); break;
                    case 10: ins = make_array_s(q); break;
                    case 11: ins = make_array_s_dag(q); break;
                    case 12: ins = make_array_t(q); break;
                    case 13: ins = make_array_t_dag(q); break;
                    default: ins = make_array_rot(q, std::cos(angle), std::sin(angle)); break;
                }
            }
            // Array members are picks 0 to 2 (array pair gates) and 9 to 14 (array single-axis
            // gates). Picks 3 to 8 are frame-only.
            array_members += (pick < 3 || pick >= 9) ? 1 : 0;
            run.push_back(ins);
        }
        const CompiledModule original = fusion_test::program_of(5, 4, run);
        CompiledModule fused = original;
        TileAxisFusionPass().run(fused);
        ASSERT_EQ(fused.bytecode.size(), 1u);
        ASSERT_EQ(fused.bytecode[0].op(), Opcode::OP_ARRAY_U4);
        // The action is compared on the sorted axis pair, with a per-trial seed of 900 + trial.
        fusion_test::expect_same_action(original, fused, kActive, {std::min(a, b), std::max(a, b)}, 900 + trial,
                                        "trial " + std::to_string(trial));
    }
}

// A lowered program reaches a tile's rank through expansions; where the dense 4x4 sweep would cost more
// than the run at that rank (bytecode/fusion_cost.h), the run stays.
TEST(tile_axis_fusion_pass, fuses_only_where_the_u4_is_no_dearer_at_the_runs_rank) {
    struct Case {
        std::string name;
        uint32_t rank;
        Code run;
        bool fused;
    };
    const Code permutations = {make_array_cnot(0, 1), make_array_cz(0, 1), make_array_swap(1, 0)};
    const Code long_tile = {make_array_cnot(0, 1), make_array_h(0), make_array_t(1),
                            make_array_cz(0, 1),   make_array_h(1), make_array_swap(0, 1),
                            make_array_h(0),       make_array_t(0), make_array_cnot(1, 0)};
    // At rank 2, three permutations fuse, but at rank 3 they do not. Nine gates fuse at rank 4 but
    // not at rank 5.
    const std::vector<Case> cases = {
        {"three permutations at rank 2", 2, permutations, true},
        {"three permutations at rank 3", 3, permutations, false},
        {"nine gates at rank 4", 4, long_tile, true},
        {"nine gates at rank 5", 5, long_tile, false},
    };
    for (const Case &c : cases) {
        Code in;
        // One expansion per axis raises the active rank to c.rank before the run. The expansions
        // are expected back unchanged because want starts as a copy of them.
        for (uint32_t a = 0; a < c.rank; ++a) in.push_back(make_expand(static_cast<uint16_t>(a)));
        Code want = in;
        in.insert(in.end(), c.run.begin(), c.run.end());
        if (c.fused) {
            // Index 0 is the pool's first entry, and 407 expects the fused entry to be its only
            // one.
            want.push_back(make_array_u4(0, 1, 0));
        } else {
            want.insert(want.end(), c.run.begin(), c.run.end());
        }
        CompiledModule p = fusion_test::program_of(8, 8, in);
        TileAxisFusionPass().run(p);
        EXPECT_EQ(code_of(p), want) << c.name;
        EXPECT_EQ(p.constant_pool.u4_matrices.size(), c.fused ? 1u : 0u) << c.name;
    }
}
