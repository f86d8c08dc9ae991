/*
 * Tests SingleAxisFusionPass on hand-built and random bytecode. Table cases check which same-axis
 * runs become one OP_ARRAY_U2 and which stay, and that a second pass changes nothing. Further
 * tests check how the source map merges a fused run's lines and trace the exact entry for T S S.
 * Random runs must act like their fused instruction from every incoming frame state. The last test
 * shows fusion depending on the active rank reached through expansions.
 */
#include "bytecode/single_axis_fusion_pass.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "bytecode/fusion_replay.test.h"

using namespace quarvo;

namespace {

using Code = std::vector<Instruction>;
using cd = std::complex<double>;

// The same bit pattern as the pass's kC, so the expected values use the pass's exact constant.
const double kC = std::bit_cast<double>(uint64_t{0x3FE6A09E667F3BCD});

Code code_of(const CompiledModule &p) { return Code(p.bytecode.begin(), p.bytecode.end()); }

CompiledModule run_pass(const Code &code) {
    CompiledModule p = fusion_test::program_with_lines(code);
    SingleAxisFusionPass().run(p);
    return p;
}

}  // namespace

TEST(single_axis_fusion_pass, fuses_exactly_the_runs_that_pay_off) {
    struct Case {
        std::string name;
        Code in;
        Code out;
    };
    // Two T lack a rotation and so fail the member test; T plus rotation passes it. Frame members
    // add no array members, and a CNOT or another axis ends a run, leaving a two-member H S before
    // the CNOT unfused. The OP_ARRAY_U2 with cp_idx 7 is not a run member, so it splits its
    // neighbours into runs too short to fuse.
    const std::vector<Case> cases = {
        {"two T stay", {make_array_t(1), make_array_t(1)}, {make_array_t(1), make_array_t(1)}},
        {"T then rotation fuse", {make_array_t(1), make_array_rot(1, 0.6, 0.8)}, {make_array_u2(1, 0)}},
        {"three array members around a frame member",
         {make_array_h(2), make_array_s(2), make_frame_h(2), make_array_t(2)}, {make_array_u2(2, 0)}},
        {"frame members only never fuse", {make_frame_h(0), make_frame_s(0), make_frame_s_dag(0), make_frame_h(0)},
         {make_frame_h(0), make_frame_s(0), make_frame_s_dag(0), make_frame_h(0)}},
        {"another axis splits the run",
         {make_array_t(0), make_array_s(0), make_array_h(0), make_array_t(1), make_array_h(0), make_array_s(0),
          make_array_t_dag(0)},
         {make_array_u2(0, 0), make_array_t(1), make_array_u2(0, 1)}},
        {"no shorter sub-run is tried",
         {make_array_h(0), make_array_s(0), make_array_cnot(0, 1), make_array_h(0), make_array_s(0), make_array_t(0)},
         {make_array_h(0), make_array_s(0), make_array_cnot(0, 1), make_array_u2(0, 0)}},
        {"an existing U2 ends a run", {make_array_t(3), make_array_u2(3, 7), make_array_t(3), make_array_h(3)},
         {make_array_t(3), make_array_u2(3, 7), make_array_t(3), make_array_h(3)}},
    };
    for (const Case &c : cases) {
        CompiledModule p = run_pass(c.in);
        EXPECT_EQ(code_of(p), c.out) << c.name;
        size_t fused = 0;
        // The cp_idx 7 instruction was in the input and adds no entry; every other expected U2
        // must have pushed exactly one entry.
        for (const Instruction &ins : c.out) fused += ins.op() == Opcode::OP_ARRAY_U2 && ins.cp_idx != 7 ? 1 : 0;
        EXPECT_EQ(p.constant_pool.u2_matrices.size(), fused) << c.name;
        // Merged runs leave one source-map entry per output instruction.
        EXPECT_EQ(p.source_map.num_entries(), c.out.size()) << c.name;

        // A second run fuses nothing new.
        const Code once = code_of(p);
        // Fused U2s are not run members, and the leftover runs fail the same tests as before, so
        // nothing changes.
        SingleAxisFusionPass().run(p);
        EXPECT_EQ(code_of(p), once) << c.name;
        EXPECT_EQ(p.constant_pool.u2_matrices.size(), fused) << c.name;
    }
}

TEST(single_axis_fusion_pass, merged_entry_keeps_all_lines_and_the_last_active_dimension) {
    const CompiledModule p =
        run_pass({make_frame_h(4), make_array_h(2), make_array_s(2), make_frame_s(2), make_array_t(2)});
    EXPECT_EQ(code_of(p), (Code{make_frame_h(4), make_array_u2(2, 0)}));
    EXPECT_EQ(p.source_map.lines, (std::vector<uint32_t>{100, 101, 102, 103, 104}));
    EXPECT_EQ(p.source_map.offsets, (std::vector<uint32_t>{0, 1, 5}));
    EXPECT_EQ(p.source_map.active_k_history, (std::vector<uint32_t>{0, 4}));
}

TEST(single_axis_fusion_pass, t_s_s_under_an_x_frame) {
    const CompiledModule p = run_pass({make_array_t(0), make_array_s(0), make_array_s(0)});
    ASSERT_EQ(p.constant_pool.u2_matrices.size(), 1u);
    const FusedU2Entry &e = p.constant_pool.u2_matrices[0];
    // Frame 1 (x set): T gives diag(1, conj t) and multiplies the phase by t. Each S multiplies
    // the phase by i and flips z. After two S the phase is t * i * i = -t, the matrix is diag(1,
    // -conj t), and z is clear again, so out_bits is 1.
    const cd t{kC, kC};
    // Values formed by complex products are compared within 1e-15; entries the run never touches
    // must be exact.
    EXPECT_LT(std::abs(e.phases[1] - (-t)), 1e-15);
    EXPECT_EQ(e.matrices[1][0], cd(1.0));
    EXPECT_EQ(e.matrices[1][1], cd(0.0));
    EXPECT_EQ(e.matrices[1][2], cd(0.0));
    EXPECT_LT(std::abs(e.matrices[1][3] - (-std::conj(t))), 1e-15);
    EXPECT_EQ(e.out_bits[1], 1);
    // No frame: T then S S = diag(1, -(c + ic)), nothing on gamma, frame unchanged.
    EXPECT_EQ(e.phases[0], cd(1.0));
    EXPECT_LT(std::abs(e.matrices[0][3] - (-t)), 1e-15);
    EXPECT_EQ(e.out_bits[0], 0);
    // S flips z only while x is set, so the z-only frame stays 2 and the x-and-z frame flips z
    // twice, back to 3.
    EXPECT_EQ(e.out_bits[2], 2);
    EXPECT_EQ(e.out_bits[3], 3);
}

// Random runs on active and dormant axes: from every incoming frame state the fused instruction leaves
// the amplitudes, the frame and gamma exactly as the run did, on every interpreter build.
TEST(single_axis_fusion_pass, fused_entry_acts_as_the_run_for_every_frame_state) {
    // A fixed seed makes every trial reproducible.
    std::mt19937_64 gen(2024);
    constexpr uint32_t kActive = 3;
    for (int trial = 0; trial < 200; ++trial) {
        const auto axis = static_cast<uint16_t>(gen() % 5);
        const bool dormant = axis >= kActive;
        const size_t length = 3 + gen() % 7;
        Code run;
        size_t array_members = 0;
        // Keeps drawing until the run is long enough and has at least three array members, so
        // every run passes the member test.
        while (run.size() < length || array_members < 3) {
            const unsigned pick = gen() % 9;
            // Dormant axes only see the phase gates among the array members.
            if (dormant && pick >= 3 && pick <= 5) continue;
            // cos and sin of the angle make a unit-modulus rotation weight.
            const double angle = std::uniform_real_distribution<double>(-3.2, 3.2)(gen);
            const Instruction ins = pick == 0   ? make_frame_h(axis)
                                    : pick == 1 ? make_frame_s(axis)
                                    : pick == 2 ? make_frame_s_dag(axis)
                                    : pick == 3 ? make_array_h(axis)
                                    : pick == 4 ? make_array_s(axis)
                                    : pick == 5 ? make_array_s_dag(axis)
                                    : pick == 6 ? make_array_t(axis)
                                    : pick == 7 ? make_array_t_dag(axis)
                                                : make_array_rot(axis, std::cos(angle), std::sin(angle));
            array_members += pick >= 3 ? 1 : 0;
            run.push_back(ins);
        }
        const CompiledModule original = fusion_test::program_of(5, 4, run);
        CompiledModule fused = original;
        SingleAxisFusionPass().run(fused);
        // The run has a single axis and enough array members, so the whole run must collapse into
        // one U2.
        ASSERT_EQ(fused.bytecode.size(), 1u);
        ASSERT_EQ(fused.bytecode[0].op(), Opcode::OP_ARRAY_U2);
        fusion_test::expect_same_action(original, fused, kActive, {axis}, 500 + trial,
                                        "trial " + std::to_string(trial));
    }
}

// A lowered program reaches a run's rank through expansions; where the dense 2x2 sweep would cost more
// than the run at that rank (bytecode/fusion_cost.h), the run stays.
TEST(single_axis_fusion_pass, fuses_only_where_the_u2_is_no_dearer_at_the_runs_rank) {
    struct Case {
        std::string name;
        uint32_t rank;
        Code run;
        bool fused;
    };
    // Two array members, one of them a rotation, pass the member test, so only fusion_pays decides
    // these cases.
    const Code t_rot = {make_array_t(0), make_array_rot(0, 0.6, 0.8)};
    // The T-rotation pair fuses at rank 2 but not at rank 3. On axis 12, outside the twelve
    // expanded axes, it fuses even at rank 12, and so does H T H on an active axis.
    const std::vector<Case> cases = {
        {"T and rotation at rank 2", 2, t_rot, true},
        {"T and rotation at rank 3", 3, t_rot, false},
        {"T and rotation on a dormant axis at rank 12", 12, {make_array_t(12), make_array_rot(12, 0.6, 0.8)}, true},
        {"H T H at rank 12", 12, {make_array_h(0), make_array_t(0), make_array_h(0)}, true},
    };
    for (const Case &c : cases) {
        Code in;
        // One expansion per axis 0..rank-1 raises the active rank before the run to c.rank.
        for (uint32_t a = 0; a < c.rank; ++a) in.push_back(make_expand(static_cast<uint16_t>(a)));
        Code want = in;
        in.insert(in.end(), c.run.begin(), c.run.end());
        if (c.fused) {
            // The only entry is the pool's first, hence cp_idx 0.
            want.push_back(make_array_u2(c.run[0].axis_1, 0));
        } else {
            want.insert(want.end(), c.run.begin(), c.run.end());
        }
        CompiledModule p = fusion_test::program_of(16, 16, in);
        SingleAxisFusionPass().run(p);
        EXPECT_EQ(code_of(p), want) << c.name;
        EXPECT_EQ(p.constant_pool.u2_matrices.size(), c.fused ? 1u : 0u) << c.name;
    }
}
