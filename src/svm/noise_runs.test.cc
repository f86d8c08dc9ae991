#include "svm/noise_runs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "bytecode/pass_registry.h"
#include "frontend/parser.h"
#include "hir/trace.h"
#include "svm/each_build.test.h"
#include "svm/exec_context.h"
#include "svm/noise_sites.h"
#include "svm/state.h"

namespace quarvo {
namespace {

TEST(NoiseRuns, EachNoiseInstructionKnowsWhereItsRunEnds) {
    CompiledModule program;
    program.bytecode = {make_frame_h(0),       make_noise(0), make_noise(1), make_noise_block(2, 3),
                        make_frame_h(1),       make_noise(5), make_noise_block(6, 0)};
    const std::vector<NoiseRunEnd> runs = find_noise_runs(program);
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0, 0}, {4, 5}, {4, 5}, {4, 5},
                                                                 {0, 0}, {7, 6}, {7, 6}};
    ASSERT_EQ(runs.size(), expected.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].end_pc, expected[i].first) << i;
        EXPECT_EQ(runs[i].end_site, expected[i].second) << i;
    }
}

// Stepping over noise runs changes nothing: every build, from every first faulty site, leaves the same
// state and generator as the plain loop.
TEST_EACH_BUILD(NoiseRuns, skipping_runs_matches_the_plain_loop) {
    const std::string text =
        "R 0 1 2\nH 0\nT 0\nDEPOLARIZE1(0.02) 0 1 2\nCX 0 1\nDEPOLARIZE2(0.03) 0 1\nX_ERROR(0.01) 2\n"
        "T_DAG 1\nH 1\nDEPOLARIZE1(0.02) 0 1 2\nCX 1 2\nZ_ERROR(0.05) 0 1 2\nM 0 1 2\nDETECTOR rec[-1]\n";
    CompiledModule program = lower(trace(parse(text)));
    default_bytecode_pass_manager().run(program);
    const std::vector<NoiseRunEnd> runs = find_noise_runs(program);
    const uint32_t sites = static_cast<uint32_t>(program.constant_pool.noise_sites.size());
    ASSERT_GT(sites, 8u);
    StateConfig config;
    config.peak_rank = program.peak_rank;
    config.num_measurements = program.total_meas_slots;
    config.num_qubits = program.num_qubits;
    config.num_detectors = program.num_detectors;
    for (uint32_t first = 0; first <= sites; ++first) {
        for (uint64_t seed : {1u, 2u, 3u}) {
            config.seed = seed;
            SchrodingerState plain(config), skipping(config);
            plain.next_noise_site = skipping.next_noise_site = first == sites ? kNoNoiseSite : first;
            build.run(program, plain);
            build.span(program, skipping, RunSpan{0, UINT64_MAX, runs.data()});
            SCOPED_TRACE("first site " + std::to_string(first));
            EXPECT_EQ(plain.meas_record, skipping.meas_record);
            EXPECT_EQ(plain.det_record, skipping.det_record);
            EXPECT_EQ(plain.frame_x, skipping.frame_x);
            EXPECT_EQ(plain.frame_z, skipping.frame_z);
            EXPECT_EQ(plain.gamma, skipping.gamma);
            EXPECT_EQ(plain.active_k, skipping.active_k);
            EXPECT_EQ(plain.rng.next(), skipping.rng.next());
            for (uint64_t i = 0; i < (uint64_t{1} << plain.active_k); ++i) {
                EXPECT_EQ(plain.amplitudes[i], skipping.amplitudes[i]);
            }
        }
    }
}

}  // namespace
}  // namespace quarvo
