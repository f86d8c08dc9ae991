#pragma once

// Test support for the fusion passes: runs a program and its rewritten form from the same random VM
// state, for every incoming frame state of the named axes and on every interpreter build the CPU
// can run, and requires the same amplitudes (to 1e-12), the same frame and the same gamma.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bytecode/bytecode_pass.h"
#include "bytecode/compiled_module.h"
#include "svm/each_build.test.h"
#include "svm/state.h"

namespace quarvo::fusion_test {

inline CompiledModule program_of(uint32_t num_qubits, uint32_t peak, const std::vector<Instruction> &code) {
    CompiledModule p;
    p.num_qubits = num_qubits;
    p.peak_rank = peak;
    p.num_measurements = p.total_meas_slots = 8;
    p.bytecode.assign(code.begin(), code.end());
    return p;
}

// program_of(5, 4, code) with a source map that gives instruction i the line 100 + i, so tests can see
// which lines each rewritten entry carries.
inline CompiledModule program_with_lines(const std::vector<Instruction> &code) {
    CompiledModule p = program_of(5, 4, code);
    for (size_t i = 0; i < code.size(); ++i) {
        const uint32_t line = static_cast<uint32_t>(100 + i);
        p.source_map.append_entry(&line, 1, static_cast<uint32_t>(i));
    }
    return p;
}

// k active axes of random amplitudes, a random frame over all axes (then `frame_bits` on `axes`: two
// bits x, z per axis in order), and a gamma that normalises the state. Equal seeds give equal states.
inline SchrodingerState random_state(const CompiledModule &p, uint32_t k, const std::vector<uint16_t> &axes,
                                     uint32_t frame_bits, uint64_t seed) {
    StateConfig c;
    c.peak_rank = p.peak_rank;
    c.num_measurements = p.total_meas_slots;
    c.num_qubits = p.num_qubits;
    c.seed = seed;
    SchrodingerState s(c);
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    s.active_k = k;
    double total = 0;
    for (uint64_t j = 0; j < (uint64_t{1} << k); ++j) {
        s.amplitudes[j] = {normal(gen), normal(gen)};
        total += std::norm(s.amplitudes[j]);
    }
    s.frame_x[0] = gen() & ((uint64_t{1} << p.num_qubits) - 1);
    s.frame_z[0] = gen() & ((uint64_t{1} << p.num_qubits) - 1);
    for (size_t i = 0; i < axes.size(); ++i) {
        const uint64_t bit = uint64_t{1} << axes[i];
        s.frame_x[0] = (s.frame_x[0] & ~bit) | (((frame_bits >> (2 * i)) & 1) ? bit : 0);
        s.frame_z[0] = (s.frame_z[0] & ~bit) | (((frame_bits >> (2 * i + 1)) & 1) ? bit : 0);
    }
    s.gamma = std::polar(1.0 / std::sqrt(total), std::uniform_real_distribution<double>(0, 6.28)(gen));
    return s;
}

// `original` and `rewritten` (one pass's output) act alike from every frame state of `axes`.
inline void expect_same_action(const CompiledModule &original, const CompiledModule &rewritten, uint32_t k,
                               const std::vector<uint16_t> &axes, uint64_t seed, const std::string &what) {
    for (const test_support::Build &build : test_support::runnable_builds()) {
        for (uint32_t bits = 0; bits < (1u << (2 * axes.size())); ++bits) {
            SchrodingerState want = random_state(original, k, axes, bits, seed);
            SchrodingerState got = random_state(original, k, axes, bits, seed);
            build.run(original, want);
            build.run(rewritten, got);
            const std::string where = what + " build " + build.name + " frame bits " + std::to_string(bits);
            ASSERT_EQ(got.active_k, want.active_k) << where;
            ASSERT_EQ(got.frame_x, want.frame_x) << where;
            ASSERT_EQ(got.frame_z, want.frame_z) << where;
            ASSERT_EQ(got.meas_record, want.meas_record) << where;
            ASSERT_LT(std::abs(got.gamma - want.gamma), 1e-12 * std::abs(want.gamma)) << where;
            for (uint64_t j = 0; j < (uint64_t{1} << want.active_k); ++j) {
                ASSERT_LT(std::abs(got.amplitudes[j] - want.amplitudes[j]), 1e-12) << where << " amplitude " << j;
            }
        }
    }
}

}  // namespace quarvo::fusion_test
