#include "sampling/compiled_sampler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytecode/lower.h"
#include "bytecode/pass_registry.h"
#include "frontend/parser.h"
#include "hir/trace.h"
#include "sampling/program_state.h"
#include "svm/dispatch.h"
#include "svm/noise_sites.h"
#include "svm/state.h"

namespace quarvo {
namespace {

CompiledModule compile_text(const std::string &text, std::vector<uint8_t> postselect = {}) {
    HirModule module = trace(parse(text));
    default_hir_pass_manager().run(module);
    CompiledModule program = lower(module, postselect, {});
    default_bytecode_pass_manager().run(program);
    return program;
}

// A T-state check in the shape of cultivation (the noiseless run draws nothing, so the tree is used).
const char *kChecked =
    "R 0 1 2 3\nH 0\nT 0\nCX 0 1 0 2\nDEPOLARIZE1(0.01) 0 1 2 3\n"
    "REPEAT 3 {\nCX 0 3 1 3\nDEPOLARIZE2(0.01) 0 3 1 3\nX_ERROR(0.02) 3\nM 3\nR 3\n}\n"
    "CX 0 2 0 1\nT_DAG 0\nH 0\nDEPOLARIZE1(0.02) 0 1 2\nM 0 1 2\n"
    "DETECTOR rec[-4]\nDETECTOR rec[-5]\nDETECTOR rec[-6]\nDETECTOR rec[-1] rec[-2]\nDETECTOR rec[-3]\n"
    "OBSERVABLE_INCLUDE(0) rec[-1]\n";
// Random measurements the tree branches at, and readout noise.
const char *kDrawing =
    "H 0 1\nT 0\nCX 0 2\nM 0\nDEPOLARIZE1(0.05) 1 2\nM(0.02) 1 2\nH 3\nT 3\nX_ERROR(0.1) 3\nM 3\n"
    "DETECTOR rec[-1]\nOBSERVABLE_INCLUDE(0) rec[-2]\n";
// Six active axes: the deferred array work runs.
const char *kWide = "H 0 1 2 3 4 5\nT 0 1 2 3 4 5\nCX 0 1 2 3 4 5\nDEPOLARIZE1(0.05) 0 1 2 3 4 5\n"
                    "H 0 1 2 3 4 5\nM 0 1 2 3 4 5\nDETECTOR rec[-1]\n";

struct Circuit {
    const char *text;
    std::vector<uint8_t> postselect;
};
const std::vector<Circuit> kCircuits = {
    {kChecked, {}}, {kChecked, {1, 1, 1, 0, 0}}, {kDrawing, {}}, {kDrawing, {1}}, {kWide, {}}, {kWide, {1}}};

SamplerSwitches all_off() {
    SamplerSwitches s;
    s.share_noiseless_run = s.early_postselection = s.step_over_noise_runs = s.defer_array = false;
    s.batched = BatchMode::OFF;
    s.threads = 1;
    return s;
}

// The oracle: every shot a plain execute() of the program as written, in one stream.
SurvivorBatch plain_shots(const CompiledModule &program, uint32_t shots, uint64_t seed) {
    SchrodingerState state = state_for_program(program, seed);
    SurvivorBatch out;
    out.total_shots = shots;
    for (uint32_t i = 0; i < shots; ++i) {
        state.reset();
        draw_first_noise_site(program, state);
        execute(program, state);
        if (state.discarded) continue;
        ++out.passed_shots;
        out.measurements.insert(out.measurements.end(), state.meas_record.begin(),
                                state.meas_record.begin() + program.num_measurements);
        out.detectors.insert(out.detectors.end(), state.det_record.begin(), state.det_record.end());
    }
    return out;
}

TEST(CompiledSampler, every_switch_off_runs_each_shot_as_a_plain_execute) {
    for (const Circuit &c : kCircuits) {
        SCOPED_TRACE(c.text);
        const CompiledModule program = compile_text(c.text, c.postselect);
        const SurvivorBatch expected = plain_shots(program, 1000, 7);
        CompiledSampler sampler(program, 7, all_off());
        const SurvivorBatch got = sampler.sample_survivors(1000, true);
        EXPECT_EQ(got.passed_shots, expected.passed_shots);
        EXPECT_EQ(got.measurements, expected.measurements);
        EXPECT_EQ(got.detectors, expected.detectors);
        EXPECT_EQ(sampler.last_stats().from_start, 1000u);
        EXPECT_EQ(sampler.last_stats().stepped_over, 0u);
    }
}

// The tree, the noise-run steps and the thread count change nothing a shot shows; the deferral changes only
// rounding (these circuits draw nowhere near a threshold). Early post-selection changes which shots
// survive, so it is compared only where nothing is post-selected.
TEST(CompiledSampler, bit_identical_mechanisms_leave_the_shots_alone) {
    for (const Circuit &c : kCircuits) {
        SCOPED_TRACE(c.text);
        const CompiledModule program = compile_text(c.text, c.postselect);
        CompiledSampler reference(program, 3, all_off());
        const SurvivorBatch expected = reference.sample_survivors(3000, true);
        for (int threads : {1, 2}) {
            SamplerSwitches on;
            on.early_postselection = false;
            on.batched = BatchMode::OFF;  // in distribution only (compared in the batched tests)
            on.threads = threads;
            CompiledSampler sampler(program, 3, on);
            const SurvivorBatch got = sampler.sample_survivors(3000, true);
            EXPECT_EQ(got.measurements, expected.measurements);
            EXPECT_EQ(got.detectors, expected.detectors);
        }
    }
}

TEST(CompiledSampler, counts_partition_the_shots_and_merge_over_threads) {
    // The per-shot mechanisms with batching off (these programs would run batched), and batches.
    SamplerSwitches per_shot;
    per_shot.batched = BatchMode::OFF;
    SamplerSwitches no_tree = per_shot;
    no_tree.share_noiseless_run = false;
    SamplerSwitches no_steps = per_shot;
    no_steps.step_over_noise_runs = false;
    SamplerSwitches batched;
    batched.batched = BatchMode::ON;
    for (const Circuit &c : kCircuits) {
        const CompiledModule program = compile_text(c.text, c.postselect);
        for (const SamplerSwitches &base : {per_shot, no_tree, no_steps, all_off(), batched}) {
            SCOPED_TRACE(std::string(c.text) + " " + describe(CompiledSampler(program, 0, base).plan()));
            ShotStats per_threads[2];
            for (int threads : {1, 2}) {
                SamplerSwitches switches = base;
                switches.threads = threads;
                CompiledSampler sampler(program, 5, switches);
                const SurvivorBatch batch = sampler.sample_survivors(3000, false);
                const ShotStats s = sampler.last_stats();
                EXPECT_EQ(s.shots, 3000u);
                EXPECT_EQ(s.from_start + s.from_snapshot + s.final_state, s.shots);
                EXPECT_EQ(s.discarded, s.shots - batch.passed_shots);
                EXPECT_LE(s.discarded_early, s.discarded);
                EXPECT_GT(s.instructions, 0u);
                if (!switches.share_noiseless_run) EXPECT_EQ(s.from_start, s.shots);
                if (!switches.step_over_noise_runs) EXPECT_EQ(s.stepped_over, 0u);
                if (!sampler.plan().early_postselection) EXPECT_EQ(s.discarded_early, 0u);
                per_threads[threads - 1] = s;
            }
            const ShotStats &a = per_threads[0], &b = per_threads[1];
            EXPECT_EQ(b.threads, 2u);
            EXPECT_EQ(a.from_start, b.from_start);
            EXPECT_EQ(a.from_snapshot, b.from_snapshot);
            EXPECT_EQ(a.final_state, b.final_state);
            EXPECT_EQ(a.discarded, b.discarded);
            EXPECT_EQ(a.discarded_early, b.discarded_early);
            EXPECT_EQ(a.instructions, b.instructions);
            EXPECT_EQ(a.stepped_over, b.stepped_over);
        }
    }
    // Where the tree is worth it, shots do start from it; checks moved up stop discarded shots early.
    const CompiledModule checked = compile_text(kChecked, {1, 1, 1, 0, 0});
    CompiledSampler sampler(checked, 1, per_shot);
    sampler.sample_survivors(20000, false);
    const ShotStats s = sampler.last_stats();
    EXPECT_TRUE(sampler.plan().tree_used);
    EXPECT_GT(s.from_snapshot, 0u);
    EXPECT_GT(s.final_state, 0u);
    EXPECT_GT(s.discarded_early, 0u);
}

TEST(CompiledSampler, calls_continue_one_stream) {
    const CompiledModule program = compile_text(kChecked);
    const SampleBatch whole = sample(program, 4096, 9);
    CompiledSampler sampler(program, 9);
    // Whole blocks: two calls are the two halves of one call (the tree regrown in between changes nothing).
    const SampleBatch first = sampler.sample(2048);
    const SampleBatch second = sampler.sample(2048);
    std::vector<uint8_t> joined = first.measurements;
    joined.insert(joined.end(), second.measurements.begin(), second.measurements.end());
    EXPECT_EQ(joined, whole.measurements);
    EXPECT_EQ(sampler.natural_shots_seen(), 4096u);
    // A short call still takes a whole stream: the next call starts at the next block.
    CompiledSampler short_calls(program, 9);
    short_calls.sample(10);
    const SampleBatch after = short_calls.sample(1024);
    EXPECT_EQ(after.measurements, std::vector<uint8_t>(whole.measurements.begin() + 1024 * program.num_measurements,
                                                       whole.measurements.begin() + 2048 * program.num_measurements));
    // k-fault calls: one stream each; the first is the module function's.
    CompiledSampler k_sampler(program, 9);
    const SampleBatch k_first = k_sampler.sample_k(500, 2);
    const SampleBatch k_second = k_sampler.sample_k(500, 2);
    EXPECT_EQ(k_first.measurements, sample_k(program, 500, 2, 9).measurements);
    EXPECT_NE(k_first.measurements, k_second.measurements);
}

}  // namespace
}  // namespace quarvo
