// A program split into active groups against the same program on one array, in every interpreter build:
// the same records for a seed, the same final statevector, and snapshots that carry every group's array.

#include "svm/group_focus.h"

#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

#include "bytecode/active_group_pass.h"
#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "frontend/parser.h"
#include "hir/trace.h"
#include "sampling/program_state.h"
#include "sampling/statevector.h"
#include "svm/each_build.test.h"
#include "svm/exec_context.h"
#include "svm/state.h"

namespace quarvo {
namespace {

// Independent parts on disjoint qubits, interleaved: mid-way measurements end a group or shrink it, a part
// is measured out and starts again, one ends active, and a probe reads two parts (one array from the start).
const char *const kCircuits[] = {
    "H 0 1 2 3\nT 0 1 2 3\nCX 0 1\nCX 2 3\nT 1 3\nH 1 3\nMX 0\nT 1\nCX 3 2\nM 1\nR 1\nH 1\nT 1\nT_DAG 2\nM 1 2 3\n",
    "H 0 1 2 3 4 5\nT 0 2 4\nCX 0 1\nCX 2 3\nCX 4 5\nT 1 3 5\nH 0 2 4\nM 0\nT 3\nMX 4\nT_DAG 1 5\nH 1 3\n"
    "CX 5 4\nM 1 2 3\nEXP_VAL X4*Z5\n",
    "H 0 1 2 3\nT 0 1 2 3\nCX 0 1\nCX 3 2\nT_DAG 0 2\nS 1\nH 0 1 2 3\nT 0 1 2 3\nM 2 3\nH 2\nT 2\nCX 2 3\n"
    "T 3\nH 0 3\nEXP_VAL Y0*X2\n",
};

CompiledModule one_array(const char *text) { return lower(trace(parse(text))); }

CompiledModule grouped(const char *text) {
    CompiledModule p = one_array(text);
    EXPECT_TRUE(plan_active_groups(p, true)) << text;
    return p;
}

TEST(active_groups, plan_matches_its_counts_and_leaves_one_group_alone) {
    for (const char *text : kCircuits) {
        const CompiledModule g = grouped(text);
        const GroupCounts c = count_active_groups(g.bytecode);
        EXPECT_GE(g.group_slots, 2u) << text;
        EXPECT_EQ(c.group_slots, g.group_slots) << text;
        EXPECT_EQ(c.peak_group_rank, g.peak_group_rank) << text;
        EXPECT_EQ(g.peak_rank, one_array(text).peak_rank) << text;
    }
    // One group (every axis coupled): the program stays byte for byte as it was.
    CompiledModule one = one_array("H 0 1 2\nT 0 1 2\nCX 0 1\nCX 1 2\nT 2\nM 0 1 2\n");
    const Bytecode before = one.bytecode;
    EXPECT_FALSE(plan_active_groups(one, true));
    EXPECT_EQ(one.bytecode, before);
    EXPECT_EQ(one.group_slots, 0u);
}

TEST_EACH_BUILD(active_groups, grouped_runs_give_the_one_array_records_and_state) {
    for (const char *text : kCircuits) {
        const CompiledModule plain = one_array(text);
        const CompiledModule g = grouped(text);
        for (uint64_t seed = 0; seed < 12; ++seed) {
            SchrodingerState a = state_for_program(plain, seed);
            SchrodingerState b = state_for_program(g, seed);
            build.run(plain, a);
            build.run(g, b);
            ASSERT_EQ(a.meas_record, b.meas_record) << text << " seed " << seed;
            for (size_t i = 0; i < a.exp_vals.size(); ++i) {
                EXPECT_NEAR(a.exp_vals[i], b.exp_vals[i], 1e-12) << text;
            }
            const std::vector<std::complex<double>> va = get_statevector(plain, a), vb = get_statevector(g, b);
            std::complex<double> overlap = 0;
            for (size_t i = 0; i < va.size(); ++i) overlap += std::conj(va[i]) * vb[i];
            EXPECT_NEAR(std::abs(overlap), 1.0, 1e-6) << text << " seed " << seed;
        }
    }
}

TEST_EACH_BUILD(active_groups, a_snapshot_between_groups_restores_every_array) {
    const CompiledModule g = grouped(kCircuits[1]);
    // Snapshot after each instruction that leaves two groups holding axes; the restored state must run on
    // to the same end.
    for (uint64_t mid = 1; mid < g.bytecode.size(); mid += 3) {
        SchrodingerState a = state_for_program(g, uint64_t{3});
        build.span(g, a, RunSpan{.begin_pc = 0, .end_pc = mid});
        StateSnapshot snap;
        snap.take(a);
        SchrodingerState b = state_for_program(g, uint64_t{3});
        snap.restore_pending(b);
        b.rng = a.rng;
        ASSERT_TRUE(equal_states(a, b)) << "pc " << mid;
        EXPECT_EQ(snap.bytes(), snapshot_bytes(a));
        build.span(g, a, RunSpan{.begin_pc = mid});
        build.span(g, b, RunSpan{.begin_pc = mid});
        ASSERT_TRUE(equal_states(a, b)) << "pc " << mid;
    }
    // A difference in an unfocused group's array is a different state.
    SchrodingerState a = state_for_program(g, uint64_t{3}), b = state_for_program(g, uint64_t{3});
    size_t pc = 0;
    while (pc < g.bytecode.size() && !opcode_info(g.bytecode[pc].op()).selects_group) ++pc;
    ASSERT_LT(pc, g.bytecode.size());
    build.span(g, a, RunSpan{.begin_pc = 0, .end_pc = pc + 1});
    build.span(g, b, RunSpan{.begin_pc = 0, .end_pc = pc + 1});
    ASSERT_TRUE(equal_states(a, b));
    const uint32_t other = a.focused_group == 0 ? 1 : 0;
    ASSERT_GT(a.group_rank[other], 0u);
    b.buffer[other * b.group_stride] *= -1.0;
    EXPECT_FALSE(equal_states(a, b));
    EXPECT_TRUE(equal_states(a, b, {.amplitudes = false}));
}

}  // namespace
}  // namespace quarvo
