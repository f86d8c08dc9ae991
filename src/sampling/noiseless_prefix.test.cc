#include "sampling/noiseless_prefix.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "bytecode/pass_registry.h"
#include "frontend/parser.h"
#include "hir/trace.h"
#include "sampling/sample.h"
#include "sampling/shot_loop.h"
#include "svm/noise_sites.h"
#include "svm/noise_runs.h"

namespace quarvo {
namespace {

// A T-state check in the shape of cultivation: T, a noisy parity round, T_DAG; without noise every
// record is 0, so the noiseless run draws nothing.
const char *kChecked =
    "R 0 1 2 3\nH 0\nT 0\nCX 0 1 0 2\nDEPOLARIZE1(0.01) 0 1 2 3\n"
    "REPEAT 3 {\nCX 0 3 1 3\nDEPOLARIZE2(0.01) 0 3 1 3\nX_ERROR(0.02) 3\nM 3\nR 3\nDETECTOR rec[-1]\n}\n"
    "CX 0 2 0 1\nT_DAG 0\nH 0\nDEPOLARIZE1(0.02) 0 1 2\nM 0 1 2\nDETECTOR rec[-1] rec[-2]\nDETECTOR rec[-3]\n"
    "OBSERVABLE_INCLUDE(0) rec[-1]\n";

CompiledModule compile_text(const std::string &text, std::vector<uint8_t> postselect = {},
                            std::vector<uint8_t> expected = {}) {
    CompiledModule program = lower(trace(parse(text)), postselect, expected);
    default_bytecode_pass_manager().run(program);
    return program;
}

MakeShotFaults natural_noise(const CompiledModule &program) {
    return [&program]() -> ShotFaults {
        return [&program](SchrodingerState &state) { draw_first_noise_site(program, state); };
    };
}

TEST(NoiselessPrefix, RunsAreSharedUpToTheirFirstDraw) {
    enum Sharing { NONE, UNTIL_A_DRAW, WHOLE };
    struct Case {
        std::string text;
        Sharing sharing;
    };
    const Case cases[] = {
        {kChecked, WHOLE},
        {"R 0\nX_ERROR(0.1) 0\nM 0\n", WHOLE},
        {"RX 1\nR 0\nX_ERROR(0.1) 0 1\nM 0\nMX 1\n", WHOLE},  // a reset's hidden outcome is stepped over
        {"R 0\nX_ERROR(0.1) 0\nH 0\nM 0\n", UNTIL_A_DRAW},      // a random measurement
        {"R 0\nX_ERROR(0.1) 0\nM(0.05) 0\n", UNTIL_A_DRAW},      // readout noise draws every shot
        {"H 0\nM 0\nX_ERROR(0.1) 0\nM 0\n", NONE},              // a draw before the first noise
        {"R 0\nH 0\nT 0\nM 0\nZ_ERROR(0.1) 0\nM 0\n", NONE},  // an active axis measured at random
    };
    for (const Case &c : cases) {
        const CompiledModule program = compile_text(c.text);
        const auto prefix = build_noiseless_prefix(program, find_noise_runs(program));
        const Sharing got = prefix == nullptr                       ? NONE
                            : prefix->checkpoints.back().finished ? WHOLE
                                                                    : UNTIL_A_DRAW;
        EXPECT_EQ(got, c.sharing) << c.text;
    }
    const CompiledModule checked = compile_text(kChecked);
    EXPECT_GE(build_noiseless_prefix(checked, find_noise_runs(checked))->checkpoints.size(), 4u);
    const CompiledModule reset = compile_text("RX 1\nR 0\nX_ERROR(0.1) 0 1\nM 0\nMX 1\n");
    EXPECT_EQ(build_noiseless_prefix(reset, find_noise_runs(reset))->checkpoints.front().draws, 1u);
}

// Shots started from checkpoints are bit for bit the shots run from the start, for the plain sampler, the
// post-selected one, one whose noiseless run fails post-selection halfway, and one whose noiseless run
// draws halfway (a random measurement), and one whose resets draw outcomes that change nothing.
TEST(NoiselessPrefix, SharedShotsEqualPlainShots) {
    const std::string drawing = std::string(kChecked) + "H 1\nDEPOLARIZE1(0.05) 1 2\nM 1 2\nX_ERROR(0.1) 2\nM 2\n";
    const std::string resetting = std::string("RX 4\nRY 5\n") + kChecked + "Z_ERROR(0.05) 4 5\nMX 4\nMY 5\n";
    struct Case {
        std::string text;
        std::vector<uint8_t> postselect, expected;
    };
    const Case cases[] = {{kChecked, {}, {}},
                          {kChecked, {1, 1, 1, 1, 0}, {}},
                          {kChecked, {1, 1, 1, 1, 1}, {0, 1, 0, 0, 0}},
                          {drawing, {}, {}},
                          {drawing, {1, 1, 1, 1, 0}, {}},
                          {resetting, {}, {}},
                          {resetting, {1, 1, 1, 1, 0}, {}}};
    for (const Case &c : cases) {
        const CompiledModule program = compile_text(c.text, c.postselect, c.expected);
        for (bool blocks : {false, true}) {
            if (!program.has_postselection) {
                const SampleBatch plain = sample_shots(program, 3000, 11, {}, natural_noise(program), blocks, false);
                const SampleBatch shared = sample_shots(program, 3000, 11, {}, natural_noise(program), blocks, true);
                EXPECT_EQ(plain.measurements, shared.measurements);
                EXPECT_EQ(plain.detectors, shared.detectors);
                EXPECT_EQ(plain.observables, shared.observables);
                continue;
            }
            const SurvivorBatch plain =
                sample_surviving_shots(program, 3000, 11, true, {}, natural_noise(program), blocks, false);
            const SurvivorBatch shared =
                sample_surviving_shots(program, 3000, 11, true, {}, natural_noise(program), blocks, true);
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
