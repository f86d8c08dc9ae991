#include "sampling/sample.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "hir/hir_module.h"
#include "hir/remove_noise_pass.h"
#include "svm/dispatch.h"
#include "svm/state.h"
#include "svm/static_partition.h"
#include "svm/xoshiro.h"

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

namespace {

// Runs shots [first, first + count) on `state` (whose generator sits at the block's start) and writes
// their rows of `batch`.
void sample_block(const CompiledModule &program, SchrodingerState &state, uint64_t first, uint32_t count,
                  SampleBatch &batch) {
    const uint32_t nm = program.num_measurements;
    const uint32_t nd = program.num_detectors;
    const uint32_t no = program.num_observables;
    const uint32_t ne = program.num_exp_vals;
    for (uint32_t i = 0; i < count; ++i) {
        state.reset();
        draw_first_noise_site(program, state);
        execute(program, state);
        const uint64_t row = first + i;
        if (nm) std::memcpy(batch.measurements.data() + row * nm, state.meas_record.data(), nm);
        if (nd) std::memcpy(batch.detectors.data() + row * nd, state.det_record.data(), nd);
        for (uint32_t j = 0; j < no; ++j) {
            batch.observables[row * no + j] = normalised_observable(program, state, j);
        }
        if (ne) std::memcpy(batch.exp_vals.data() + row * ne, state.exp_vals.data(), ne * sizeof(double));
    }
}

// Runs `count` shots on `state` (whose generator sits at the block's start), adding the counters of the
// surviving shots to `out` and, when `keep_records`, appending their rows.
void survivor_block(const CompiledModule &program, SchrodingerState &state, uint32_t count, bool keep_records,
                    SurvivorBatch &out) {
    const uint32_t nm = program.num_measurements;
    const uint32_t no = program.num_observables;
    const uint32_t ne = program.num_exp_vals;
    for (uint32_t i = 0; i < count; ++i) {
        state.reset();
        draw_first_noise_site(program, state);
        execute(program, state);
        if (state.discarded) {
            continue;
        }
        out.passed_shots++;
        bool any = false;
        for (uint32_t j = 0; j < no; ++j) {
            const uint8_t bit = normalised_observable(program, state, j);
            out.observable_ones[j] += bit;
            any |= bit != 0;
            if (keep_records) {
                out.observables.push_back(bit);
            }
        }
        out.logical_errors += any;
        if (keep_records) {
            out.measurements.insert(out.measurements.end(), state.meas_record.begin(),
                                    state.meas_record.begin() + nm);
            out.detectors.insert(out.detectors.end(), state.det_record.begin(), state.det_record.end());
            if (ne) {
                out.exp_vals.insert(out.exp_vals.end(), state.exp_vals.begin(), state.exp_vals.end());
            }
        }
    }
}

uint64_t num_shot_blocks(uint32_t shots) { return (uint64_t{shots} + kShotBlock - 1) / kShotBlock; }

// Threads the shot blocks run on: one when the program's arrays are large enough for the kernels to use
// the OpenMP team themselves (and a state per thread would multiply the memory), else up to the OpenMP
// thread count.
int shot_threads(const CompiledModule &program, uint64_t blocks) {
    if (program.peak_rank >= kParallelRank || blocks < 2) {
        return 1;
    }
    return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(std::max(omp_get_max_threads(), 1)), blocks));
}

// Calls body(state, thread, block, first_shot, count) once per block of the call's shots. Each thread
// owns one state; before a block runs, the state's generator is set to the call's generator advanced by
// `block` jumps, so what a block draws does not depend on which thread ran it. Blocks are handed out in
// increasing order, so a thread only ever jumps forward. The first exception stops the remaining blocks
// and is rethrown on the calling thread.
template <typename Body>
void for_each_shot_block(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed, int threads,
                         const Body &body) {
    const uint64_t blocks = num_shot_blocks(shots);
    Xoshiro256PlusPlus base;
    if (seed.has_value()) {
        base.seed_from(*seed);
    } else {
        base.seed_from_entropy();
    }
    auto run_thread = [&](int thread, std::atomic<uint64_t> &next_block, std::atomic<bool> &stop) {
        SchrodingerState state = make_state(program, uint64_t{0});
        Xoshiro256PlusPlus cursor = base;
        uint64_t at = 0;
        for (uint64_t b = next_block.fetch_add(1); b < blocks && !stop.load(std::memory_order_relaxed);
             b = next_block.fetch_add(1)) {
            for (; at < b; ++at) {
                cursor.jump();
            }
            state.rng = cursor;
            const uint64_t first = b * kShotBlock;
            body(state, thread, b, first, static_cast<uint32_t>(std::min<uint64_t>(kShotBlock, shots - first)));
        }
    };
    std::atomic<uint64_t> next_block{0};
    std::atomic<bool> stop{false};
    if (threads <= 1) {
        run_thread(0, next_block, stop);
        return;
    }
    std::exception_ptr error;
#pragma omp parallel num_threads(threads)
    {
        try {
            run_thread(omp_get_thread_num(), next_block, stop);
        } catch (...) {
#pragma omp critical(quarvo_shot_block_error)
            {
                if (!error) {
                    error = std::current_exception();
                }
            }
            stop.store(true);
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

void add_counters(SurvivorBatch &into, const SurvivorBatch &part) {
    into.passed_shots += part.passed_shots;
    into.logical_errors += part.logical_errors;
    for (size_t j = 0; j < into.observable_ones.size(); ++j) {
        into.observable_ones[j] += part.observable_ones[j];
    }
}

void append_records(SurvivorBatch &into, const SurvivorBatch &part) {
    into.measurements.insert(into.measurements.end(), part.measurements.begin(), part.measurements.end());
    into.detectors.insert(into.detectors.end(), part.detectors.begin(), part.detectors.end());
    into.observables.insert(into.observables.end(), part.observables.begin(), part.observables.end());
    into.exp_vals.insert(into.exp_vals.end(), part.exp_vals.begin(), part.exp_vals.end());
}

}  // namespace

SampleBatch sample(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed) {
    SampleBatch batch;
    if (shots == 0) {
        return batch;
    }
    batch.measurements = zeroed_rows<uint8_t>(shots, program.num_measurements);
    batch.detectors = zeroed_rows<uint8_t>(shots, program.num_detectors);
    batch.observables = zeroed_rows<uint8_t>(shots, program.num_observables);
    batch.exp_vals = zeroed_rows<double>(shots, program.num_exp_vals);
    // Blocks write disjoint rows, so they need no merging.
    for_each_shot_block(program, shots, seed, shot_threads(program, num_shot_blocks(shots)),
                        [&](SchrodingerState &state, int, uint64_t, uint64_t first, uint32_t count) {
                            sample_block(program, state, first, count, batch);
                        });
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
        // Too large a reservation throws std::length_error before any shot runs.
        batch.measurements.reserve(static_cast<size_t>(shots) * nm);
        batch.detectors.reserve(static_cast<size_t>(shots) * nd);
        batch.observables.reserve(static_cast<size_t>(shots) * no);
        batch.exp_vals.reserve(static_cast<size_t>(shots) * ne);
    }
    const uint64_t blocks = num_shot_blocks(shots);
    const int threads = shot_threads(program, blocks);
    if (threads <= 1) {
        // Blocks run in order on one thread: straight into the result.
        for_each_shot_block(program, shots, seed, 1,
                            [&](SchrodingerState &state, int, uint64_t, uint64_t, uint32_t count) {
                                survivor_block(program, state, count, keep_records, batch);
                            });
        return batch;
    }
    // Counters add up in any order; records are kept per block and joined in block order.
    SurvivorBatch empty;
    empty.observable_ones.assign(no, 0);
    std::vector<SurvivorBatch> parts(keep_records ? blocks : static_cast<uint64_t>(threads), empty);
    for_each_shot_block(program, shots, seed, threads,
                        [&](SchrodingerState &state, int thread, uint64_t block, uint64_t, uint32_t count) {
                            survivor_block(program, state, count, keep_records, parts[keep_records ? block : thread]);
                        });
    for (SurvivorBatch &part : parts) {
        add_counters(batch, part);
        if (keep_records) {
            append_records(batch, part);
            part = SurvivorBatch();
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
