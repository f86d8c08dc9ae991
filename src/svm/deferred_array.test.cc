// The sampling loop's deferral of permutations, turns and expansions against the instruction-by-instruction
// loop: same records, frames and generator, and the same represented state up to rounding.

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "bytecode/pass_registry.h"
#include "frontend/parser.h"
#include "hir/trace.h"
#include "svm/cpu_features.h"
#include "svm/each_build.test.h"
#include "svm/exec_context.h"
#include "svm/noise_runs.h"
#include "svm/noise_sites.h"
#include "svm/state.h"

namespace quarvo {
namespace {

// `qubits` qubits put in superposition, then `gates` random CX/SWAP/T/T_DAG/S/S_DAG with depolarising
// noise after some; with `breaks`, a few H and X measurements of two qubits midway (the compiler turns them
// into active measurements), which end the stretches; at the end, `final_measure` ("M", "MX" or none) of
// all qubits. Circuits measured in X have no S/S_DAG, so their X measurements need no CZ first and run
// through what is gathered.
std::string deferral_circuit(uint32_t seed, uint32_t qubits, uint32_t gates, const std::string &final_measure,
                             bool breaks) {
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    std::string text;
    for (uint32_t q = 0; q < qubits; ++q) {
        text += "H " + std::to_string(q) + "\nT " + std::to_string(q) + "\n";
    }
    for (uint32_t g = 0; g < gates; ++g) {
        const uint32_t a = pick(qubits);
        uint32_t b = pick(qubits - 1);
        b += b >= a ? 1 : 0;
        const std::string qa = std::to_string(a), qb = std::to_string(b);
        switch (pick(10)) {
            case 0: case 1: case 2: text += "CX " + qa + " " + qb + "\n"; break;
            case 3: text += "SWAP " + qa + " " + qb + "\n"; break;
            case 4: case 5: text += "T " + qa + "\n"; break;
            case 6: text += "T_DAG " + qa + "\n"; break;
            case 7: text += (final_measure == "MX" ? "T_DAG " : pick(2) ? "S " : "S_DAG ") + qa + "\n"; break;
            case 8: text += "DEPOLARIZE1(0.05) " + qa + "\n"; break;
            default: text += breaks && pick(8) == 0 ? "H " + qa + "\n" : "DEPOLARIZE2(0.05) " + qa + " " + qb + "\n"; break;
        }
        if (breaks && g == gates / 2) {
            text += "MX " + qa + " " + qb + "\nDETECTOR rec[-1]\n";
        }
    }
    if (final_measure.empty()) {
        return text;
    }
    text += final_measure;
    for (uint32_t q = 0; q < qubits; ++q) {
        text += " " + std::to_string(q);
    }
    return text + "\n";
}

StateConfig config_for(const CompiledModule &program, uint64_t seed) {
    StateConfig config;
    config.peak_rank = program.peak_rank;
    config.num_measurements = program.total_meas_slots;
    config.num_qubits = program.num_qubits;
    config.num_detectors = program.num_detectors;
    config.seed = seed;
    return config;
}

// Every build, plain and default bytecode pipelines, every first faulty site: the deferring run ends where
// the plain loop ends, with the same records, frame and generator and gamma * amplitudes within 1e-12 (a
// third of the circuits end unmeasured, so the comparison covers the whole array).
TEST_EACH_BUILD(DeferredArray, matches_the_plain_loop) {
    // The avx512 build's flush counts bits with VPOPCNTQ where the CPU has it: both ways there.
    const bool both_popcounts = std::string(build.name) == "avx512" && detect_cpu_features().avx512vpopcntdq;
    for (bool instruction : {false, true}) {
        if (instruction && !both_popcounts) {
            continue;
        }
        enable_popcount_instruction(instruction);
        SCOPED_TRACE(instruction ? "VPOPCNTQ" : "bit-slice popcount");
        uint32_t deferring_programs = 0;
        uint32_t parity_programs = 0;
        const std::string kFinal[3] = {"M", "", "MX"};
        for (uint32_t circuit = 0; circuit < 6; ++circuit) {
            // The last circuits gather more than 64 distinct turns in one stretch.
            const bool breaks = circuit < 4;
            const std::string text =
                deferral_circuit(100 + circuit, breaks ? 7 : 10, breaks ? 90 : 600, kFinal[circuit % 3], breaks);
            // Products as parity phases and gathered by CNOT fans; the passes only on the first.
            for (int variant = 0; variant < 3; ++variant) {
                const bool passes = variant == 1;
                LoweringOptions options;
                options.parity_phases = variant != 2;
                CompiledModule program = lower(trace(parse(text)), {}, {}, {}, options);
                if (passes) {
                    default_bytecode_pass_manager().run(program);
                }
                parity_programs += std::any_of(program.bytecode.begin(), program.bytecode.end(), [](const Instruction &ins) {
                    return ins.op() == Opcode::OP_ARRAY_PARITY_T || ins.op() == Opcode::OP_ARRAY_PARITY_T_DAG;
                });
                const std::vector<NoiseRunEnd> runs = find_noise_runs(program);
                uint32_t longest = 0;
                for (const NoiseRunEnd &r : runs) {
                    longest = std::max(longest, r.deferrable_ahead);
                }
                deferring_programs += program.peak_rank >= 5 && longest >= 24;
                const uint32_t sites = static_cast<uint32_t>(program.constant_pool.noise_sites.size());
                for (uint32_t first = 0; first <= sites; first += 1 + sites / 12) {
                    for (uint64_t seed : {1u, 2u}) {
                        SCOPED_TRACE("circuit " + std::to_string(circuit) + (passes ? " with passes" : "") +
                                     (options.parity_phases ? "" : " without parity phases") +
                                     ", first site " + std::to_string(first) + ", seed " + std::to_string(seed));
                        SchrodingerState plain(config_for(program, seed)), deferring(config_for(program, seed));
                        plain.next_noise_site = deferring.next_noise_site = first == sites ? kNoNoiseSite : first;
                        build.span(program, plain, RunSpan{0, UINT64_MAX, runs.data(), false});
                        build.span(program, deferring, RunSpan{0, UINT64_MAX, runs.data(), true});
                        EXPECT_EQ(plain.meas_record, deferring.meas_record);
                        EXPECT_EQ(plain.det_record, deferring.det_record);
                        EXPECT_EQ(plain.frame_x, deferring.frame_x);
                        EXPECT_EQ(plain.frame_z, deferring.frame_z);
                        EXPECT_EQ(plain.next_noise_site, deferring.next_noise_site);
                        ASSERT_EQ(plain.active_k, deferring.active_k);
                        EXPECT_EQ(plain.rng.next(), deferring.rng.next());
                        double worst = 0.0;
                        for (uint64_t i = 0; i < (uint64_t{1} << plain.active_k); ++i) {
                            worst = std::max(worst, std::abs(plain.gamma * plain.amplitudes[i] -
                                                             deferring.gamma * deferring.amplitudes[i]));
                        }
                        EXPECT_LT(worst, 1e-12);
                    }
                }
            }
        }
        // The circuits give the deferral long stretches to gather at rank 5 or more, with parity phases.
        EXPECT_GE(deferring_programs, 12u);
        EXPECT_GE(parity_programs, 4u);
    }
    enable_popcount_instruction(true);  // back to the default: on where the CPU has it
}

// Stopping midway (the end of a span, as the shared noiseless run uses them) leaves nothing gathered: two
// spans split anywhere give the one-span result up to rounding.
TEST_EACH_BUILD(DeferredArray, spans_end_with_the_array_written) {
    CompiledModule program = lower(trace(parse(deferral_circuit(7, 6, 120, "", true))));
    const std::vector<NoiseRunEnd> runs = find_noise_runs(program);
    const uint64_t size = program.bytecode.size();
    uint32_t longest = 0;
    for (const NoiseRunEnd &r : runs) {
        longest = std::max(longest, r.deferrable_ahead);
    }
    ASSERT_GE(longest, 24u);  // long enough to be gathered
    SchrodingerState whole(config_for(program, 5));
    whole.next_noise_site = kNoNoiseSite;
    build.span(program, whole, RunSpan{0, UINT64_MAX, runs.data(), true});
    for (uint64_t split = 1; split < size; split += 1 + size / 40) {
        SchrodingerState parts(config_for(program, 5));
        parts.next_noise_site = kNoNoiseSite;
        build.span(program, parts, RunSpan{0, split, runs.data(), true});
        build.span(program, parts, RunSpan{split, UINT64_MAX, runs.data(), true});
        SCOPED_TRACE("split at " + std::to_string(split));
        EXPECT_EQ(whole.meas_record, parts.meas_record);
        EXPECT_EQ(whole.frame_x, parts.frame_x);
        ASSERT_EQ(whole.active_k, parts.active_k);
        double worst = 0.0;
        for (uint64_t i = 0; i < (uint64_t{1} << whole.active_k); ++i) {
            worst = std::max(worst, std::abs(whole.gamma * whole.amplitudes[i] - parts.gamma * parts.amplitudes[i]));
        }
        EXPECT_LT(worst, 1e-12);
    }
}

}  // namespace
}  // namespace quarvo
