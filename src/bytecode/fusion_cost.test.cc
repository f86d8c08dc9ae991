/*
 * Checks the cost model against hand-worked figures. It covers instruction_cost per opcode and
 * rank, including the dormant-axis and memory-floor cases, active_ranks over expansions and
 * measurements, and fusion_pays on either side of the break-even ranks the header lists. Each
 * group is placed after a prefix of expansions, so active_ranks puts its start at the wanted rank.
 */
#include "bytecode/fusion_cost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace quarvo;

namespace {

// `prefix_rank` expansions (so the group starts at that rank) followed by `group`.
Bytecode at_rank(uint32_t prefix_rank, const std::vector<Instruction> &group) {
    // Each expansion raises the rank by one, so the group's first instruction sits at index
    // prefix_rank with rank prefix_rank; the callers rely on this for begin.
    Bytecode code;
    for (uint32_t a = 0; a < prefix_rank; ++a) code.push_back(make_expand(static_cast<uint16_t>(a)));
    code.insert(code.end(), group.begin(), group.end());
    return code;
}

Instruction meas_interfere(uint16_t a) { return make_meas(Opcode::OP_MEAS_ACTIVE_INTERFERE, a, 0, false); }

}  // namespace

TEST(fusion_cost, instruction_cost_is_per_call_plus_array_work) {
    struct Case {
        std::string name;
        Instruction ins;
        uint32_t k;
        double ns;
    };
    // Worked values: CNOT at rank 10 costs 5.0 + 0.07 * 1024 = 76.68. From rank 15 on, its 0.07
    // per amplitude is raised to kMemoryPassNs, while U4's 2.6 stays. T, rotation and U2 on an
    // axis at or above k cost per_call alone, but H has no such dormant form and still pays for
    // the array.
    const std::vector<Case> cases = {
        {"frame gate ignores the rank", make_frame_h(3), 20, 2.5},
        {"and the memory floor", make_noise(0), 20, 5.0},
        {"cnot at rank 0", make_array_cnot(0, 1), 0, 5.07},
        {"cnot at rank 10", make_array_cnot(0, 1), 10, 5.0 + 0.07 * 1024},
        {"cz at rank 4", make_array_cz(0, 1), 4, 6.0 + 0.05 * 16},
        {"u4 at rank 10", make_array_u4(0, 1, 0), 10, 7.0 + 2.6 * 1024},
        {"cnot at rank 17: the memory floor", make_array_cnot(0, 1), 17, 5.0 + kMemoryPassNs * 131072},
        {"cnot just below the floor", make_array_cnot(0, 1), kMemoryResidentRank - 1,
         5.0 + 0.07 * std::ldexp(1.0, static_cast<int>(kMemoryResidentRank) - 1)},
        {"u4 at rank 17: above the floor", make_array_u4(0, 1, 0), 17, 7.0 + 2.6 * 131072},
        {"T on an active axis", make_array_t(1), 3, 4.5 + 0.11 * 8},
        {"T on a dormant axis", make_array_t(5), 3, 4.5},
        {"rotation on a dormant axis", make_array_rot(3, 0.6, 0.8), 3, 6.0},
        {"u2 on a dormant axis", make_array_u2(4, 0), 4, 10.0},
        {"u2 on an active axis", make_array_u2(3, 0), 4, 10.0 + 0.33 * 16},
        {"H has no dormant form", make_array_h(5), 3, 7.0 + 0.12 * 8},
        {"diagonal and interfering measurements differ",
         make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, 0, 0, false), 3, 15.0 + 0.11 * 8},
        {"interfering measurement", meas_interfere(0), 3, 10.0 + 0.19 * 8},
        {"swap measurement", make_swap_meas_interfere(0, 2, 0, false), 3, 12.0 + 0.35 * 8},
        {"noise has no array work", make_noise(7), 12, 5.0},
    };
    // EXPECT_DOUBLE_EQ allows a few ulps, so products such as 0.07 * 1024 need not round exactly
    // as in the cost code.
    for (const Case &c : cases) {
        EXPECT_DOUBLE_EQ(instruction_cost(c.ins, c.k), c.ns) << c.name;
    }
}

TEST(fusion_cost, active_ranks_follow_expansions_and_active_measurements) {
    const Bytecode code = {make_expand(0),
                           make_expand_t(1),
                           make_array_cnot(0, 1),
                           make_swap_meas_interfere(0, 1, 0, false),
                           make_meas(Opcode::OP_MEAS_DORMANT_RANDOM, 3, 1, false),
                           make_expand_rot(1, 0.6, 0.8),
                           make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL_FORCED, 1, 2, false),
                           make_meas(Opcode::OP_MEAS_ACTIVE_INTERFERE, 0, 3, false),
                           make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, 0, 4, false),
                           make_expand(0)};
    // Trace: the two expansions lift the rank to 2, and the swapped measurement drops it to 1. The
    // dormant measurement leaves it, EXPAND_ROT lifts it to 2, and the next two active
    // measurements bring it to 0. The diagonal one at index 8 then finds rank 0 and leaves it
    // there.
    EXPECT_EQ(active_ranks(code), (std::vector<uint32_t>{0, 1, 2, 2, 1, 1, 2, 1, 0, 0}));
    EXPECT_TRUE(active_ranks(Bytecode{}).empty());
}

// The break-even points the passes meet: each group against its fused form, on both sides of the rank
// where the fused instruction becomes dearer (EXPAND_ROT: cheaper, its set-up outweighs a dispatch).
TEST(fusion_cost, fusion_pays_up_to_the_break_even_rank) {
    struct Case {
        std::string name;
        std::vector<Instruction> group;
        Instruction fused;
        uint32_t rank;
        bool pays;
    };
    // At rank 1 the U4 costs 7 + 2.6 * 2 = 12.2 against three CNOTs at 5 + 0.07 * 2 each, 15.42 in
    // all; at rank 2 it is 17.4 against 15.84, so fusion stops paying.
    const std::vector<Instruction> three_cnots = {make_array_cnot(0, 1), make_array_cnot(1, 0), make_array_cnot(0, 1)};
    const std::vector<Instruction> long_tile = {make_array_cnot(0, 1), make_array_h(0), make_array_t(1),
                                                make_array_cz(0, 1),   make_array_h(1), make_array_swap(0, 1),
                                                make_array_h(0),       make_array_t(0), make_array_cnot(1, 0)};
    const std::vector<Instruction> t_rot = {make_array_t(0), make_array_rot(0, 0.6, 0.8)};
    // At rank 16 the memory floor lifts H and T to 0.25 per amplitude, 0.75 for the group, which
    // is above U2's 0.33, so three single-axis gates still fuse.
    const std::vector<Instruction> h_t_h = {make_array_h(0), make_array_t(0), make_array_h(0)};
    const std::vector<Instruction> swap_meas = {make_array_swap(0, 1), meas_interfere(1)};
    const Instruction u4 = make_array_u4(0, 1, 0), u2 = make_array_u2(0, 0);
    // In the expansion cases, group_cost prices the gate after the expansion at the raised rank,
    // since it uses each instruction's own rank, while the fused form is priced at the starting
    // rank.
    const std::vector<Case> cases = {
        {"three permutations, rank 1", three_cnots, u4, 1, true},
        {"three permutations, rank 2", three_cnots, u4, 2, false},
        {"nine-gate tile, rank 4", long_tile, u4, 4, true},
        {"nine-gate tile, rank 5", long_tile, u4, 5, false},
        {"T and rotation, rank 2", t_rot, u2, 2, true},
        {"T and rotation, rank 3", t_rot, u2, 3, false},
        {"H T H, rank 16", h_t_h, u2, 16, true},
        {"swap then measure, rank 6", swap_meas, make_swap_meas_interfere(0, 1, 0, false), 6, true},
        {"swap then measure, rank 7", swap_meas, make_swap_meas_interfere(0, 1, 0, false), 7, false},
        {"expand then T, rank 0", {make_expand(0), make_array_t(0)}, make_expand_t(0), 0, true},
        {"expand then T, rank 20", {make_expand(20), make_array_t(20)}, make_expand_t(20), 20, true},
        {"expand then rotation, rank 5", {make_expand(5), make_array_rot(5, 0.6, 0.8)}, make_expand_rot(5, 0.6, 0.8),
         5, false},
        {"expand then rotation, rank 6", {make_expand(6), make_array_rot(6, 0.6, 0.8)}, make_expand_rot(6, 0.6, 0.8),
         6, true},
        {"expand then rotation, rank 20", {make_expand(20), make_array_rot(20, 0.6, 0.8)},
         make_expand_rot(20, 0.6, 0.8), 20, true},
        {"two cnots on a target, rank 2", {make_array_cnot(0, 2), make_array_cnot(1, 2)},
         make_array_multi_cnot(2, 3), 2, true},
        {"two cnots on a target, rank 20", {make_array_cnot(0, 2), make_array_cnot(1, 2)},
         make_array_multi_cnot(2, 3), 20, true},
        {"two cz on a first axis, rank 7", {make_array_cz(2, 0), make_array_cz(2, 1)}, make_array_multi_cz(2, 3), 7,
         true},
        {"two cz on a first axis, rank 8", {make_array_cz(2, 0), make_array_cz(2, 1)}, make_array_multi_cz(2, 3), 8,
         false},
        {"three cz on a first axis, rank 20",
         {make_array_cz(3, 0), make_array_cz(3, 1), make_array_cz(3, 2)}, make_array_multi_cz(3, 7), 20, true},
    };
    for (const Case &c : cases) {
        const Bytecode code = at_rank(c.rank, c.group);
        const std::vector<uint32_t> ranks = active_ranks(code);
        // begin is c.rank because the prefix fills indices 0 .. rank-1; on failure the message
        // shows both estimates.
        EXPECT_EQ(fusion_pays(c.fused, c.rank, code, ranks, c.rank, code.size()), c.pays)
            << c.name << ": fused " << instruction_cost(c.fused, c.rank) << " ns, group "
            << group_cost(code, ranks, c.rank, code.size()) << " ns";
    }
}
