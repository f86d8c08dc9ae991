/*
 * Checks the five fusion passes in three ways. A table of small programs checks the exact output
 * bytecode, and how each output entry's source-map lines and active dimension derive from the
 * instructions it replaced. Replays confirm that a fused program moves the VM state exactly as the
 * unfused one did, across frame states and interpreter builds. Expansion prefixes raise the rank
 * at a group, which checks that fusion happens only at ranks where the cost model accepts it. Two
 * further tests pin down repeat runs: every pass but MultiGatePass is idempotent, and
 * MultiGatePass can join runs on a second pass.
 */
#include "bytecode/fusion_pass.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bytecode/fusion_replay.test.h"

using namespace quarvo;

namespace {

using Code = std::vector<Instruction>;

// A program whose instruction i has source line 10 + i and active dimension i.
CompiledModule with_source_map(const Code &code) {
    // Six qubits and peak rank 4; append_entry gives each instruction one line and records i as
    // its active dimension, so a merged entry's dimension identifies its last instruction.
    CompiledModule p = fusion_test::program_of(6, 4, code);
    for (size_t i = 0; i < code.size(); ++i) {
        const uint32_t line = static_cast<uint32_t>(10 + i);
        p.source_map.append_entry(&line, 1, static_cast<uint32_t>(i));
    }
    return p;
}

// One table row: the input program, the expected output, and for each output instruction the lines
// its source-map entry should hold.
struct PassCase {
    std::string name;
    std::function<std::unique_ptr<BytecodePass>()> pass;
    Code in;
    Code out;
    std::vector<std::vector<uint32_t>> lines;  // expected source lines per output instruction
};

// Expansions of axes 0-5 (so what follows starts at rank 6), then `code`.
Code with_six_expansions(const Code &code) {
    Code out;
    // Expanding axes 0 to 5 in order raises the active rank to 6 before the group, so cases whose
    // fusion pays only at higher ranks still fuse.
    for (uint16_t a = 0; a < 6; ++a) out.push_back(make_expand(a));
    out.insert(out.end(), code.begin(), code.end());
    return out;
}

// Rows store a factory, not a pass, so each run in a test starts from a fresh pass object.
template <typename T>
std::function<std::unique_ptr<BytecodePass>()> make() {
    return [] { return std::make_unique<T>(); };
}

Instruction meas_interfere(uint16_t a, uint32_t slot, bool sign) {
    return make_meas(Opcode::OP_MEAS_ACTIVE_INTERFERE, a, slot, sign);
}

std::vector<PassCase> cases() {
    // Worked masks: controls 0, 1, 3 on target 2 give 0b1011 = 11; CZs (1,0), (1,2) give 0b101 =
    // 5; after a lone cnot(0,2), controls 1, 0 on target 3 give 3. CZ(0,1), CZ(1,2) differ in
    // their first axis, so they stay separate.
    return {
        {"noise 3,4,5,7", make<NoiseBlockPass>(), {make_noise(3), make_noise(4), make_noise(5), make_noise(7)},
         {make_noise_block(3, 3), make_noise(7)}, {{10, 11, 12}, {13}}},
        {"noise 4,3", make<NoiseBlockPass>(), {make_noise(4), make_noise(3)}, {make_noise(4), make_noise(3)},
         {{10}, {11}}},
        {"noise split by a gate", make<NoiseBlockPass>(), {make_noise(0), make_frame_h(0), make_noise(1)},
         {make_noise(0), make_frame_h(0), make_noise(1)}, {{10}, {11}, {12}}},
        {"cnot pair cancels into one", make<MultiGatePass>(),
         {make_array_cnot(0, 2), make_array_cnot(1, 2), make_array_cnot(0, 2)}, {make_array_cnot(1, 2)},
         {{10, 11, 12}}},
        {"cnot pair vanishes", make<MultiGatePass>(), {make_frame_h(4), make_array_cnot(0, 2), make_array_cnot(0, 2)},
         {make_frame_h(4)}, {{10}}},
        {"multi cnot", make<MultiGatePass>(), {make_array_cnot(0, 2), make_array_cnot(1, 2), make_array_cnot(3, 2)},
         {make_array_multi_cnot(2, 11)}, {{10, 11, 12}}},
        {"cnot runs split by target", make<MultiGatePass>(),
         {make_array_cnot(0, 2), make_array_cnot(1, 3), make_array_cnot(0, 3)},
         {make_array_cnot(0, 2), make_array_multi_cnot(3, 3)}, {{10}, {11, 12}}},
        {"multi cz", make<MultiGatePass>(), {make_array_cz(1, 0), make_array_cz(1, 2)}, {make_array_multi_cz(1, 5)},
         {{10, 11}}},
        {"cz matched by first axis only", make<MultiGatePass>(), {make_array_cz(0, 1), make_array_cz(1, 2)},
         {make_array_cz(0, 1), make_array_cz(1, 2)}, {{10}, {11}}},
        {"lone cnot unchanged", make<MultiGatePass>(), {make_array_cnot(3, 1)}, {make_array_cnot(3, 1)}, {{10}}},
        {"expand then T on another axis", make<ExpandTPass>(), {make_expand(2), make_array_t(3)},
         {make_expand(2), make_array_t(3)}, {{10}, {11}}},
        {"expand then T_DAG", make<ExpandTPass>(), {make_expand(2), make_array_t_dag(2)}, {make_expand_t_dag(2)},
         {{10, 11}}},
        {"expand then T", make<ExpandTPass>(), {make_frame_h(1), make_expand(1), make_array_t(1)},
         {make_frame_h(1), make_expand_t(1)}, {{10}, {11, 12}}},
        // EXPAND_ROT pays only from rank 6 (its set-up outweighs a dispatch below), so six expansions lead.
        {"expand then rot", make<ExpandRotPass>(), with_six_expansions({make_expand(6), make_array_rot(6, 0.6, -0.8)}),
         with_six_expansions({make_expand_rot(6, 0.6, -0.8)}), {{10}, {11}, {12}, {13}, {14}, {15}, {16, 17}}},
        {"expand then T is not a rotation", make<ExpandRotPass>(), {make_expand(1), make_array_t(1)},
         {make_expand(1), make_array_t(1)}, {{10}, {11}}},
        {"swap then interfere on its second axis", make<SwapMeasPass>(),
         {make_array_swap(0, 3), meas_interfere(3, 5, true)}, {make_swap_meas_interfere(0, 3, 5, true)}, {{10, 11}}},
        {"swap then interfere on its first axis", make<SwapMeasPass>(),
         {make_array_swap(0, 3), meas_interfere(0, 5, true)}, {make_array_swap(0, 3), meas_interfere(0, 5, true)},
         {{10}, {11}}},
        {"swap then diagonal measurement", make<SwapMeasPass>(),
         {make_array_swap(0, 3), make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, 3, 1, false)},
         {make_array_swap(0, 3), make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, 3, 1, false)}, {{10}, {11}}},
    };
}

}  // namespace

TEST(fusion_passes, rewrite_patterns_and_rebuild_the_source_map) {
    for (const PassCase &c : cases()) {
        CompiledModule p = with_source_map(c.in);
        c.pass()->run(p);
        // Rows the pass leaves alone must come out byte-for-byte equal too, since equality
        // compares whole instructions.
        ASSERT_EQ(Code(p.bytecode.begin(), p.bytecode.end()), c.out) << c.name;
        // The map stays in step with the bytecode: one entry per output instruction, and offsets
        // with one extra element bounding the last entry's lines.
        ASSERT_EQ(p.source_map.num_entries(), c.out.size()) << c.name;
        ASSERT_EQ(p.source_map.offsets.size(), c.out.size() + 1) << c.name;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            // Entry i's lines are the slice from offsets[i] to offsets[i + 1], e.g. {10, 11, 12}
            // for three instructions merged into one.
            const std::vector<uint32_t> lines(p.source_map.lines.begin() + p.source_map.offsets[i],
                                              p.source_map.lines.begin() + p.source_map.offsets[i + 1]);
            EXPECT_EQ(lines, c.lines[i]) << c.name << " entry " << i;
            // A group keeps the active dimension of its last instruction (line 10 + d has dimension d).
            EXPECT_EQ(p.source_map.active_k_history[i], c.lines[i].back() - 10) << c.name << " entry " << i;
        }

        // Without a source map the map stays unpopulated.
        CompiledModule bare = fusion_test::program_of(6, 4, c.in);
        // The same rewrite must come out when no source map was ever filled in.
        c.pass()->run(bare);
        EXPECT_EQ(Code(bare.bytecode.begin(), bare.bytecode.end()), c.out) << c.name;
        EXPECT_TRUE(bare.source_map.active_k_history.empty()) << c.name;
        // An unpopulated map holds just the leading offset 0 and no entries.
        EXPECT_EQ(bare.source_map.offsets, std::vector<uint32_t>{0}) << c.name;

        // An empty program stays empty.
        CompiledModule empty;
        // An empty module has no position 0, so no callback may run.
        c.pass()->run(empty);
        EXPECT_TRUE(empty.bytecode.empty()) << c.name;
    }
}

TEST(fusion_passes, second_run_of_the_pattern_passes_changes_nothing) {
    for (const PassCase &c : cases()) {
        const std::unique_ptr<BytecodePass> pass = c.pass();
        // Skipped rows are covered by the test that follows, which shows the second run changing
        // the output.
        if (dynamic_cast<MultiGatePass *>(pass.get()) != nullptr) {
            continue;  // a second MultiGatePass run may join runs the first one made adjacent
        }
        CompiledModule p = with_source_map(c.in);
        pass->run(p);
        // A full copy, taken before the second run, so the comparison sees the first run's output.
        const CompiledModule once = p;
        pass->run(p);
        EXPECT_EQ(Code(p.bytecode.begin(), p.bytecode.end()), Code(once.bytecode.begin(), once.bytecode.end()))
            << c.name;
        EXPECT_EQ(p.source_map.lines, once.source_map.lines) << c.name;
    }
}

TEST(fusion_passes, multi_gate_second_run_joins_runs_left_adjacent) {
    // First run: the lone cnot(0,2) and cnot(4,2) stay, and the cnot(1,3) pair cancels to nothing.
    // That leaves the two target-2 gates adjacent, and the second run merges them into mask
    // 0b10001 = 17.
    CompiledModule p = fusion_test::program_of(6, 4,
                                               {make_array_cnot(0, 2), make_array_cnot(1, 3), make_array_cnot(1, 3),
                                                make_array_cnot(4, 2)});
    MultiGatePass pass;
    pass.run(p);
    EXPECT_EQ(Code(p.bytecode.begin(), p.bytecode.end()), (Code{make_array_cnot(0, 2), make_array_cnot(4, 2)}));
    pass.run(p);
    EXPECT_EQ(Code(p.bytecode.begin(), p.bytecode.end()), (Code{make_array_multi_cnot(2, 17)}));
}

namespace {

// From rank 0 to rank 6 through expansions, each new axis turned by T then H so the amplitudes differ.
Code spread_to_rank_six() {
    // Each expansion is followed by T and H on the new axis, so the replay starts from unequal
    // amplitudes over six axes.
    Code out;
    for (uint16_t a = 0; a < 6; ++a) {
        out.insert(out.end(), {make_expand(a), make_array_t(a), make_array_h(a)});
    }
    return out;
}

}  // namespace

// The rewritten instructions act on the VM state exactly as the originals did.
TEST(fusion_passes, fused_instructions_act_as_the_originals) {
    struct Action {
        std::string name;
        std::function<std::unique_ptr<BytecodePass>()> pass;
        Code code;
        // k is the active rank the random start state gets; a lead that expands axes itself uses
        // 0.
        uint32_t k;
        std::vector<uint16_t> axes;  // every frame state of these is tried
        Code lead = {};              // kept as is; raises the rank the pass sees at the group
    };
    // The multi cnot row also has a cancelling pair: controls 0, 1, 3, 1, 4 leave 0b11001 = 25, so
    // cancellation is replayed too. With three axes, 4^3 = 64 frame states are tried per build.
    const std::vector<Action> actions = {
        {"multi cnot", make<MultiGatePass>(),
         {make_array_cnot(0, 2), make_array_cnot(1, 2), make_array_cnot(3, 2), make_array_cnot(1, 2),
          make_array_cnot(4, 2)},
         5, {0, 2, 4}},
        {"multi cz", make<MultiGatePass>(), {make_array_cz(1, 0), make_array_cz(1, 3), make_array_cz(1, 4)}, 5, {1, 0, 3}},
        {"expand T", make<ExpandTPass>(), {make_expand(3), make_array_t(3)}, 3, {3}},
        {"expand T_DAG", make<ExpandTPass>(), {make_expand(3), make_array_t_dag(3)}, 3, {3}},
        {"expand rot", make<ExpandRotPass>(), {make_expand(6), make_array_rot(6, 0.28, 0.96)}, 0, {6},
         spread_to_rank_six()},
        {"swap meas", make<SwapMeasPass>(), {make_array_swap(0, 3), meas_interfere(3, 2, true)}, 4, {0, 3}},
        {"swap meas middle", make<SwapMeasPass>(), {make_array_swap(1, 2), meas_interfere(2, 1, false)}, 3, {1, 2}},
    };
    for (const Action &a : actions) {
        Code code = a.lead;
        code.insert(code.end(), a.code.begin(), a.code.end());
        // Ten qubits and peak rank 9 leave room above every axis and rank the rows use.
        const CompiledModule original = fusion_test::program_of(10, 9, code);
        CompiledModule rewritten = original;
        a.pass()->run(rewritten);
        // Requires that the whole group became one instruction, so the replay really compares
        // fused against unfused code.
        ASSERT_EQ(rewritten.bytecode.size(), a.lead.size() + 1) << a.name;
        // The fixed seed 77 gives both programs the same random start state.
        fusion_test::expect_same_action(original, rewritten, a.k, a.axes, 77, a.name);
    }
}

// Lowered programs reach the rank of a group through expansions; where the fused form
// costs more (bytecode/fusion_cost.h) the group is copied unchanged.
TEST(fusion_passes, fuse_only_where_the_fused_instruction_is_no_dearer) {
    struct Case {
        std::string name;
        std::function<std::unique_ptr<BytecodePass>()> pass;
        // The number of expansions, of axes 0 to rank - 1, that come before the group. This sets
        // the active rank when the group is reached.
        uint32_t rank;  // expansions before the group
        Code group;
        Code out;
    };
    // The rows bracket the cost model. Swap-measure fuses at rank 6 but not 7. Two CZs fuse at 7
    // but not 8, while three fuse at 16. Expand-rotate stays at rank 5 but fuses at 16.
    const std::vector<Case> cases = {
        {"swap measurement at rank 6", make<SwapMeasPass>(), 6, {make_array_swap(0, 5), meas_interfere(5, 1, false)},
         {make_swap_meas_interfere(0, 5, 1, false)}},
        {"swap measurement at rank 7 stays", make<SwapMeasPass>(), 7,
         {make_array_swap(0, 6), meas_interfere(6, 1, false)}, {make_array_swap(0, 6), meas_interfere(6, 1, false)}},
        {"multi cnot at rank 16", make<MultiGatePass>(), 16, {make_array_cnot(0, 2), make_array_cnot(1, 2)},
         {make_array_multi_cnot(2, 3)}},
        {"multi cz at rank 7", make<MultiGatePass>(), 7, {make_array_cz(2, 0), make_array_cz(2, 1)},
         {make_array_multi_cz(2, 3)}},
        {"two cz at rank 8 stay", make<MultiGatePass>(), 8, {make_array_cz(2, 0), make_array_cz(2, 1)},
         {make_array_cz(2, 0), make_array_cz(2, 1)}},
        {"multi cz of three at rank 16", make<MultiGatePass>(), 16,
         {make_array_cz(3, 0), make_array_cz(3, 1), make_array_cz(3, 2)}, {make_array_multi_cz(3, 7)}},
        {"expand T at rank 16", make<ExpandTPass>(), 16, {make_expand(16), make_array_t(16)}, {make_expand_t(16)}},
        {"expand rot at rank 16", make<ExpandRotPass>(), 16, {make_expand(16), make_array_rot(16, 0.6, 0.8)},
         {make_expand_rot(16, 0.6, 0.8)}},
        {"expand rot at rank 5 stays", make<ExpandRotPass>(), 5, {make_expand(5), make_array_rot(5, 0.6, 0.8)},
         {make_expand(5), make_array_rot(5, 0.6, 0.8)}},
    };
    for (const Case &c : cases) {
        Code in, want;
        for (uint32_t a = 0; a < c.rank; ++a) in.push_back(make_expand(static_cast<uint16_t>(a)));
        want = in;
        in.insert(in.end(), c.group.begin(), c.group.end());
        want.insert(want.end(), c.out.begin(), c.out.end());
        // Twenty qubits and peak rank 20 keep every row's axes and ranks in range.
        CompiledModule p = fusion_test::program_of(20, 20, in);
        c.pass()->run(p);
        EXPECT_EQ(Code(p.bytecode.begin(), p.bytecode.end()), want) << c.name;
    }
}
