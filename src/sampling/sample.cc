#include "sampling/sample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "frontend/allocation_check.h"
#include "hir/hir_module.h"
#include "hir/remove_noise_pass.h"
#include "svm/dispatch.h"
#include "svm/state.h"

namespace quarvo {

namespace {

constexpr uint32_t kNoNoiseSite = 0xFFFFFFFFu;

SchrodingerState make_state(const CompiledModule &program, std::optional<uint64_t> seed) {
    StateConfig config;
    config.peak_rank = program.peak_rank;
    config.num_measurements = program.total_meas_slots;
    config.num_qubits = program.num_qubits;
    config.num_detectors = program.num_detectors;
    config.num_observables = program.num_observables;
    config.num_exp_vals = program.num_exp_vals;
    config.seed = seed;
    return SchrodingerState(config);
}

// rows x width elements, checking the product before anything is allocated.
template <typename T>
std::vector<T> zeroed_rows(uint64_t rows, uint64_t width) {
    std::vector<T> out;
    if (width != 0 && rows > out.max_size() / width) {
        throw std::length_error("sample buffer exceeds the maximum vector size");
    }
    check_allocation(rows * width * sizeof(T),
                     "the sample buffer of " + std::to_string(rows) + " x " + std::to_string(width) + " entries");
    out.assign(rows * width, T{});
    return out;
}

}  // namespace

void draw_first_noise_site(const CompiledModule &program, SchrodingerState &state) {
    const std::vector<double> &hazards = program.constant_pool.noise_hazards;
    if (hazards.empty()) {
        state.next_noise_site = kNoNoiseSite;
        return;
    }
    const double u = static_cast<double>(state.rng.next() >> 11) * 0x1.0p-53;
    const double e = -std::log(1.0 - u);  // exponential with mean 1; 1 - u is exact
    state.next_noise_site = static_cast<uint32_t>(std::upper_bound(hazards.begin(), hazards.end(), e) - hazards.begin());
}

uint8_t normalised_observable(const CompiledModule &program, const SchrodingerState &state, uint32_t j) {
    const uint8_t expected = j < program.expected_observables.size() && program.expected_observables[j] != 0;
    return state.obs_record[j] ^ expected;
}

SampleBatch sample(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed) {
    SampleBatch batch;
    if (shots == 0) {
        return batch;
    }
    const uint32_t nm = program.num_measurements;
    const uint32_t nd = program.num_detectors;
    const uint32_t no = program.num_observables;
    const uint32_t ne = program.num_exp_vals;
    batch.measurements = zeroed_rows<uint8_t>(shots, nm);
    batch.detectors = zeroed_rows<uint8_t>(shots, nd);
    batch.observables = zeroed_rows<uint8_t>(shots, no);
    batch.exp_vals = zeroed_rows<double>(shots, ne);

    SchrodingerState state = make_state(program, seed);
    for (uint32_t s = 0; s < shots; ++s) {
        draw_first_noise_site(program, state);
        execute(program, state);
        const uint64_t row = s;
        if (nm) std::memcpy(batch.measurements.data() + row * nm, state.meas_record.data(), nm);
        if (nd) std::memcpy(batch.detectors.data() + row * nd, state.det_record.data(), nd);
        for (uint32_t j = 0; j < no; ++j) {
            batch.observables[row * no + j] = normalised_observable(program, state, j);
        }
        if (ne) std::memcpy(batch.exp_vals.data() + row * ne, state.exp_vals.data(), ne * sizeof(double));
        if (s + 1 < shots) {
            state.reset();
        }
    }
    return batch;
}

SurvivorBatch sample_survivors(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                               bool keep_records) {
    SurvivorBatch batch;
    batch.total_shots = shots;
    if (shots == 0) {
        return batch;
    }
    const uint32_t nm = program.num_measurements;
    const uint32_t nd = program.num_detectors;
    const uint32_t no = program.num_observables;
    const uint32_t ne = program.num_exp_vals;
    batch.observable_ones.assign(no, 0);
    if (keep_records) {
        // Too large a reservation throws before any shot runs.
        check_allocation(saturating_mul(shots, uint64_t{nm} + nd + no + 8 * uint64_t{ne}),
                         "the survivor records of " + std::to_string(shots) + " shots");
        batch.measurements.reserve(static_cast<size_t>(shots) * nm);
        batch.detectors.reserve(static_cast<size_t>(shots) * nd);
        batch.observables.reserve(static_cast<size_t>(shots) * no);
        batch.exp_vals.reserve(static_cast<size_t>(shots) * ne);
    }

    SchrodingerState state = make_state(program, seed);
    for (uint32_t s = 0; s < shots; ++s) {
        draw_first_noise_site(program, state);
        execute(program, state);
        if (!state.discarded) {
            batch.passed_shots++;
            bool any = false;
            for (uint32_t j = 0; j < no; ++j) {
                const uint8_t bit = normalised_observable(program, state, j);
                batch.observable_ones[j] += bit;
                any |= bit != 0;
                if (keep_records) {
                    batch.observables.push_back(bit);
                }
            }
            batch.logical_errors += any;
            if (keep_records) {
                batch.measurements.insert(batch.measurements.end(), state.meas_record.begin(),
                                          state.meas_record.begin() + nm);
                batch.detectors.insert(batch.detectors.end(), state.det_record.begin(), state.det_record.end());
                if (ne) {
                    batch.exp_vals.insert(batch.exp_vals.end(), state.exp_vals.begin(), state.exp_vals.end());
                }
            }
        }
        if (s + 1 < shots) {
            state.reset();
        }
    }
    return batch;
}

ReferenceSyndrome compute_reference_syndrome(const HirModule &hir) {
    HirModule noiseless = hir;
    RemoveNoisePass().run(noiseless);
    CompiledModule program = lower(noiseless, {}, {}, {});
    ReferenceSyndrome out;
    if (program.num_measurements == 0 && program.num_detectors == 0 && program.num_observables == 0) {
        return out;
    }
    SampleBatch batch = sample(program, 1, uint64_t{0});
    out.detectors = std::move(batch.detectors);
    out.observables = std::move(batch.observables);
    return out;
}

}  // namespace quarvo
