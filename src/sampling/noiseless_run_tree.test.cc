#include "sampling/noiseless_run_tree.h"
#include "sampling/noiseless_run_tree_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "bytecode/pass_registry.h"
#include "frontend/parser.h"
#include "hir/trace.h"
#include "sampling/program_state.h"
#include "sampling/sample.h"
#include "sampling/compiled_sampler.h"
#include "svm/noise_sites.h"
#include "svm/noise_runs.h"
#include "svm/dispatch.h"
#include "svm/exec_context.h"
#include "svm/parallel_for.h"

namespace quarvo {
namespace {

// A T-state check in the shape of cultivation: T, a noisy parity round, T_DAG; without noise every
// record is 0, so the noiseless run draws nothing.
const char *kChecked =
    "R 0 1 2 3\nH 0\nT 0\nCX 0 1 0 2\nDEPOLARIZE1(0.01) 0 1 2 3\n"
    "REPEAT 3 {\nCX 0 3 1 3\nDEPOLARIZE2(0.01) 0 3 1 3\nX_ERROR(0.02) 3\nM 3\nR 3\nDETECTOR rec[-1]\n}\n"
    "CX 0 2 0 1\nT_DAG 0\nH 0\nDEPOLARIZE1(0.02) 0 1 2\nM 0 1 2\nDETECTOR rec[-1] rec[-2]\nDETECTOR rec[-3]\n"
    "OBSERVABLE_INCLUDE(0) rec[-1]\n";

// The same check with an X-basis ancilla: reset in X, so each round's reset draws a hidden outcome that the
// HIR passes move to the start, away from its correction, across noise.
const char *kXChecked =
    "R 0 1 2\nH 0\nT 0\nCX 0 1 0 2\nDEPOLARIZE1(0.01) 0 1 2\n"
    "REPEAT 3 {\nRX 3\nZ_ERROR(0.01) 3\nCZ 3 1 3 2\nDEPOLARIZE2(0.01) 3 1 3 2\nMX 3\nDETECTOR rec[-1]\n}\n"
    "CX 0 2 0 1\nT_DAG 0\nH 0\nM 0 1 2\nDETECTOR rec[-2]\nDETECTOR rec[-3]\nOBSERVABLE_INCLUDE(0) rec[-1]\n";

CompiledModule compile_text(const std::string &text, std::vector<uint8_t> postselect = {},
                            std::vector<uint8_t> expected = {}, bool hir_passes = false) {
    HirModule module = trace(parse(text));
    if (hir_passes) {
        default_hir_pass_manager().run(module);
    }
    CompiledModule program = lower(module, postselect, expected);
    default_bytecode_pass_manager().run(program);
    return program;
}

std::string wide_magic(int qubits) {
    std::string text;
    for (int q = 0; q < qubits; ++q) {
        text += "H " + std::to_string(q) + "\nT " + std::to_string(q) + "\n";
    }
    return text + "X_ERROR(0.1) 0\nM 0\n";
}

TEST(NoiselessRunTree, RunsAreSharedUpToTheirDrawsAndBranchAtThem) {
    enum Sharing { NONE, WHOLE, BRANCHES };
    struct Case {
        std::string text;
        Sharing sharing;
    };
    const Case cases[] = {
        {kChecked, WHOLE},
        {"R 0\nX_ERROR(0.1) 0\nM 0\n", WHOLE},
        {"RX 1\nR 0\nX_ERROR(0.1) 0 1\nM 0\nMX 1\n", WHOLE},  // a reset's hidden outcome is stepped over
        {"R 0\nX_ERROR(0.1) 0\nH 0\nM 0\n", BRANCHES},       // a random measurement
        {"R 0\nX_ERROR(0.1) 0\nM(0.05) 0\n", BRANCHES},       // readout noise draws every shot
        {"H 0\nM 0\nX_ERROR(0.1) 0\nM 0\n", BRANCHES},       // a draw before the first noise
        {"R 0\nH 0\nT 0\nM 0\nZ_ERROR(0.1) 0\nM 0\n", BRANCHES},  // an active axis measured at random
        {wide_magic(kParallelMinRank), NONE},                    // kernels that may run on several threads
    };
    for (const Case &c : cases) {
        const CompiledModule program = compile_text(c.text);
        const auto tree = build_noiseless_run_tree(program, find_noise_runs(program));
        const Sharing got = tree == nullptr                                     ? NONE
                            : tree->stretches.front().ends_in_draw              ? BRANCHES
                            : tree->stretches.front().snapshots.back().finished ? WHOLE
                                                                                : NONE;
        EXPECT_EQ(got, c.sharing) << c.text;
    }
    const CompiledModule checked = compile_text(kChecked);
    EXPECT_GE(build_noiseless_run_tree(checked, find_noise_runs(checked))->stretches.front().snapshots.size(), 4u);
    const CompiledModule reset = compile_text("RX 1\nR 0\nX_ERROR(0.1) 0 1\nM 0\nMX 1\n");
    EXPECT_EQ(build_noiseless_run_tree(reset, find_noise_runs(reset))->stretches.front().snapshots.front().draws, 1u);

    // A reset's hidden draw moved away from its correction stays open, not branched on: later snapshots
    // carry the frame bits of its other outcome.
    const CompiledModule moved = compile_text(kXChecked, {}, {}, true);
    const auto hiding = build_noiseless_run_tree(moved, find_noise_runs(moved));
    ASSERT_NE(hiding, nullptr);
    ASSERT_EQ(hiding->stretches.size(), 1u);
    EXPECT_TRUE(hiding->stretches.front().snapshots.back().finished);
    EXPECT_TRUE(std::any_of(hiding->stretches.front().snapshots.begin(), hiding->stretches.front().snapshots.end(),
                            [](const RunSnapshot &c) { return !c.hidden_draws.empty(); }));

    // A coin after the last noise: with a budget for such stretches, both outcomes are explored and a
    // fault-free shot replays the coin from its generator (the outcome is 1 from half the range on).
    const CompiledModule late = compile_text("R 0\nX_ERROR(0.1) 0\nH 0\nM 0\n");
    const auto replayed = build_noiseless_run_tree(late, find_noise_runs(late), kMaxRunTreeStretches, 8);
    const RunStretch &late_root = replayed->stretches.front();
    ASSERT_TRUE(late_root.replayable);
    EXPECT_EQ(late_root.threshold, uint64_t{1} << 52);
    EXPECT_NE(late_root.record_below, late_root.record_above);
    for (int32_t next : late_root.next) {
        ASSERT_GT(next, 0);
        EXPECT_TRUE(replayed->stretches[next].snapshots.back().finished);
    }
    EXPECT_EQ(build_noiseless_run_tree(late, find_noise_runs(late))->stretches.size(), 1u);

    // A coin before the first noise: both outcomes are explored and each ends the run, unless the call may
    // explore only the first stretch, which then shares nothing.
    const CompiledModule coin = compile_text("H 0\nM 0\nX_ERROR(0.1) 0\nM 0\n");
    const auto branches = build_noiseless_run_tree(coin, find_noise_runs(coin));
    ASSERT_EQ(branches->stretches.size(), 3u);
    for (int32_t next : branches->stretches.front().next) {
        ASSERT_GT(next, 0);
        EXPECT_TRUE(branches->stretches[next].snapshots.back().finished);
    }
    EXPECT_EQ(build_noiseless_run_tree(coin, find_noise_runs(coin), 1), nullptr);
    // Pruning keeps them: a shot replays the coin from its generator and restores the finished state.
    prune_unhelpful_branches(*branches);
    EXPECT_TRUE(branches->stretches.front().replayable);
    EXPECT_GT(branches->stretches.front().next[0], 0);
    EXPECT_GT(branches->stretches.front().next[1], 0);
}

// Runs shots both ways on twin states, from the start and through `tree`: after every shot the discard
// flag and the generator agree, and so do the records and the represented state of a kept shot (a
// discarded one stops writing them; hidden records, such as a reset's, that nothing reads may differ).
void expect_same_shots(const CompiledModule &program, const NoiselessRunTree &tree, uint32_t shots) {
    const std::vector<NoiseRunEnd> runs = find_noise_runs(program);
    SchrodingerState plain = state_for_program(program, uint64_t{5});
    SchrodingerState shared = state_for_program(program, uint64_t{5});
    for (uint32_t i = 0; i < shots; ++i) {
        for (SchrodingerState *s : {&plain, &shared}) {
            s->reset();
            draw_first_noise_site(program, *s);
        }
        execute_span(program, plain, RunSpan{0, UINT64_MAX, runs.data()});
        tree.run_shot(program, runs.data(), shared);
        ASSERT_EQ(plain.discarded, shared.discarded) << "shot " << i;
        if (!plain.discarded) {
            const auto visible = static_cast<std::ptrdiff_t>(program.num_measurements);
            ASSERT_TRUE(std::equal(plain.meas_record.begin(), plain.meas_record.begin() + visible,
                                   shared.meas_record.begin()))
                << "shot " << i;
            ASSERT_EQ(plain.det_record, shared.det_record) << "shot " << i;
            ASSERT_EQ(plain.obs_record, shared.obs_record) << "shot " << i;
            // The shared shot's array may still be the snapshot's, pending.
            shared.take_pending_amplitudes();
            ASSERT_EQ(plain.active_k, shared.active_k) << "shot " << i;
            for (uint64_t j = 0; j < (uint64_t{1} << plain.active_k); ++j) {
                ASSERT_LT(std::abs(plain.gamma * plain.amplitudes[j] - shared.gamma * shared.amplitudes[j]), 1e-12)
                    << "shot " << i << ", amplitude " << j;
            }
        }
        ASSERT_TRUE(plain.rng == shared.rng) << "shot " << i;
    }
}

// Shots started from snapshots are bit for bit the shots run from the start, for the plain sampler, the
// post-selected one, one whose noiseless run fails post-selection halfway, one whose noiseless run draws
// halfway (a random measurement), one whose resets draw outcomes that change nothing, one with random
// measurements before, between and after its noise, and programs whose measurements the HIR passes moved.
TEST(NoiselessRunTree, SharedShotsEqualPlainShots) {
    const std::string drawing = std::string(kChecked) + "H 1\nDEPOLARIZE1(0.05) 1 2\nM 1 2\nX_ERROR(0.1) 2\nM 2\n";
    const std::string resetting = std::string("RX 4\nRY 5\n") + kChecked + "Z_ERROR(0.05) 4 5\nMX 4\nMY 5\n";
    struct Case {
        std::string text;
        std::vector<uint8_t> postselect, expected;
        bool hir_passes = false;
    };
    const std::string coins = "H 0 1 2\nM 0\nX_ERROR(0.1) 1\nCX 1 2\nM 1\nZ_ERROR(0.2) 2\nH 2\nM(0.1) 2\n"
                              "DETECTOR rec[-1]\nH 3\nT 3\nDEPOLARIZE1(0.1) 3\nH 3\nM 3\n";
    // Rank 6 with noise between long CX/T runs: a shot restored there gathers the next run and writes it
    // from the snapshot's amplitudes, never copied into its buffer.
    std::string gathered = "H 0 1 2 3 4 5\nT 0 1 2 3 4 5\n";
    for (int block = 0; block < 3; ++block) {
        for (int i = 0; i < 24; ++i) {
            const int a = (i * 5 + block) % 6, b = (a + 1 + i % 5) % 6;
            gathered += "CX " + std::to_string(a) + " " + std::to_string(b) + "\n" + (i % 2 ? "T " : "T_DAG ") +
                        std::to_string(b) + "\n";
        }
        gathered += "DEPOLARIZE1(0.02) 0 1 2 3 4 5\n";
    }
    gathered += "MX 0 1 2 3 4 5\nDETECTOR rec[-1] rec[-2]\n";
    const Case cases[] = {{kChecked, {}, {}},
                          {gathered, {}, {}},
                          {gathered, {1}, {}},
                          {kChecked, {1, 1, 1, 1, 0}, {}},
                          {kChecked, {1, 1, 1, 1, 1}, {0, 1, 0, 0, 0}},
                          {drawing, {}, {}},
                          {drawing, {1, 1, 1, 1, 0}, {}},
                          {resetting, {}, {}},
                          {resetting, {1, 1, 1, 1, 0}, {}},
                          {coins, {}, {}},
                          {coins, {1}, {}},
                          {kChecked, {1, 1, 1, 1, 0}, {}, true},
                          {kXChecked, {}, {}, true},
                          {kXChecked, {1, 1, 1, 1, 1}, {}, true},
                          {drawing, {}, {}, true}};
    for (const Case &c : cases) {
        const CompiledModule program = compile_text(c.text, c.postselect, c.expected, c.hir_passes);
        SCOPED_TRACE(c.text);
        // Every snapshot restored, however close: each path through the stretches runs (the draws after
        // the last noise replayed from the generator where they were explored).
        const auto tree = build_noiseless_run_tree(program, find_noise_runs(program), kMaxRunTreeStretches, 64);
        ASSERT_NE(tree, nullptr) << c.text;
        tree->restore_always = true;
        tree->run_to_end_instructions = 0;
        expect_same_shots(program, *tree, 3000);
        // As the samplers run them: snapshots reached the cheaper way, branches that save nothing cut.
        tree->restore_always = false;
        tree->run_to_end_instructions = NoiselessRunTree{}.run_to_end_instructions;
        prune_unhelpful_branches(*tree);
        expect_same_shots(program, *tree, 3000);
        for (int threads : {1, 2}) {
            // Shot by shot (these programs would run batched, which shares no noiseless run).
            SamplerSwitches plain_switches;
            plain_switches.share_noiseless_run = false;
            plain_switches.batched = BatchMode::OFF;
            plain_switches.threads = threads;
            SamplerSwitches shared_switches;
            shared_switches.batched = BatchMode::OFF;
            shared_switches.threads = threads;
            CompiledSampler plain_sampler(program, 11, plain_switches);
            CompiledSampler shared_sampler(program, 11, shared_switches);
            if (!program.has_postselection) {
                const SampleBatch plain = plain_sampler.sample(3000);
                const SampleBatch shared = shared_sampler.sample(3000);
                EXPECT_EQ(plain.measurements, shared.measurements);
                EXPECT_EQ(plain.detectors, shared.detectors);
                EXPECT_EQ(plain.observables, shared.observables);
                continue;
            }
            const SurvivorBatch plain = plain_sampler.sample_survivors(3000, true);
            const SurvivorBatch shared = shared_sampler.sample_survivors(3000, true);
            EXPECT_EQ(plain.passed_shots, shared.passed_shots);
            EXPECT_GT(plain.passed_shots, 0u);
            EXPECT_LT(plain.passed_shots, 3000u);
            EXPECT_EQ(plain.logical_errors, shared.logical_errors);
            EXPECT_EQ(plain.measurements, shared.measurements);
            EXPECT_EQ(plain.detectors, shared.detectors);
            EXPECT_EQ(plain.observables, shared.observables);
        }
    }
}

}  // namespace
}  // namespace quarvo
