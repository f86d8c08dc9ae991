#include "sampling/sample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <ctime>

#include "bytecode/compiled_module.h"
#include "bytecode/lower.h"
#include "frontend/allocation_check.h"
#include "hir/hir_module.h"
#include "hir/remove_noise_pass.h"
#include "sampling/record_rows.h"
#include "svm/dispatch.h"
#include "svm/noise_sites.h"
#include "svm/state.h"

namespace quarvo {

namespace {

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

// Bytes per row of each record array and the copy of one shot's records into a row.
struct RowWriter {
    uint32_t nm, nd, no;  // record widths
    bool packed;
    size_t meas_bytes, det_bytes, obs_bytes;

    RowWriter(const CompiledModule &program, const SampleOptions &options)
        : nm(program.num_measurements),
          nd(program.num_detectors),
          no(program.num_observables),
          packed(options.bit_packed),
          meas_bytes(record_row_bytes(nm, packed)),
          det_bytes(record_row_bytes(nd, packed)),
          obs_bytes(record_row_bytes(no, packed)) {}

    void measurements(const SchrodingerState &state, uint8_t *row) const {
        write_record_row(state.meas_record.data(), nm, packed, row);
    }
    void detectors(const SchrodingerState &state, uint8_t *row) const {
        write_record_row(state.det_record.data(), nd, packed, row);
    }
    void observables(const std::vector<uint8_t> &bits, uint8_t *row) const {
        write_record_row(bits.data(), no, packed, row);
    }
};

constexpr int64_t kPollIntervalNs = 50'000'000;

int64_t coarse_now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Every normalised observable of the shot into `out` (num_observables bytes).
void normalised_observables(const CompiledModule &program, const SchrodingerState &state,
                            std::vector<uint8_t> &out);

}  // namespace

uint8_t normalised_observable(const CompiledModule &program, const SchrodingerState &state, uint32_t j) {
    const uint8_t expected = j < program.expected_observables.size() && program.expected_observables[j] != 0;
    return state.obs_record[j] ^ expected;
}

namespace {

void normalised_observables(const CompiledModule &program, const SchrodingerState &state,
                            std::vector<uint8_t> &out) {
    for (uint32_t j = 0; j < program.num_observables; ++j) {
        out[j] = normalised_observable(program, state, j);
    }
}

}  // namespace

SampleBatch sample(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                   const SampleOptions &options) {
    SampleBatch batch;
    if (shots == 0) {
        return batch;
    }
    const RowWriter rows(program, options);
    if (options.measurements) batch.measurements = zeroed_rows<uint8_t>(shots, rows.meas_bytes);
    if (options.detectors) batch.detectors = zeroed_rows<uint8_t>(shots, rows.det_bytes);
    if (options.observables) batch.observables = zeroed_rows<uint8_t>(shots, rows.obs_bytes);
    if (options.exp_vals) batch.exp_vals = zeroed_rows<double>(shots, program.num_exp_vals);

    SchrodingerState state = make_state(program, seed);
    ShotPoller poller(options);
    std::vector<uint8_t> observables(program.num_observables);
    for (uint32_t s = 0; s < shots; ++s) {
        draw_first_noise_site(program, state);
        execute(program, state);
        const uint64_t row = s;
        if (options.measurements) rows.measurements(state, batch.measurements.data() + row * rows.meas_bytes);
        if (options.detectors) rows.detectors(state, batch.detectors.data() + row * rows.det_bytes);
        if (options.observables) {
            normalised_observables(program, state, observables);
            rows.observables(observables, batch.observables.data() + row * rows.obs_bytes);
        }
        if (options.exp_vals && program.num_exp_vals != 0) {
            std::memcpy(batch.exp_vals.data() + row * program.num_exp_vals, state.exp_vals.data(),
                        program.num_exp_vals * sizeof(double));
        }
        if (s + 1 < shots) {
            state.reset();
        }
        poller.after_shot();
    }
    return batch;
}

SurvivorBatch sample_survivors(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                               bool keep_records, const SampleOptions &options) {
    SurvivorBatch batch;
    batch.total_shots = shots;
    if (shots == 0) {
        return batch;
    }
    const uint32_t no = program.num_observables;
    const uint32_t ne = program.num_exp_vals;
    const RowWriter rows(program, options);
    const bool keep_meas = keep_records && options.measurements;
    const bool keep_dets = keep_records && options.detectors;
    const bool keep_obs = keep_records && options.observables;
    const bool keep_exps = keep_records && options.exp_vals && ne != 0;
    batch.observable_ones.assign(no, 0);
    // Too large a reservation throws before any shot runs.
    check_allocation(saturating_mul(shots, (keep_meas ? rows.meas_bytes : 0) + (keep_dets ? rows.det_bytes : 0) +
                                               (keep_obs ? rows.obs_bytes : 0) + (keep_exps ? 8 * uint64_t{ne} : 0)),
                     "the survivor records of " + std::to_string(shots) + " shots");
    if (keep_meas) batch.measurements.reserve(static_cast<size_t>(shots) * rows.meas_bytes);
    if (keep_dets) batch.detectors.reserve(static_cast<size_t>(shots) * rows.det_bytes);
    if (keep_obs) batch.observables.reserve(static_cast<size_t>(shots) * rows.obs_bytes);
    if (keep_exps) batch.exp_vals.reserve(static_cast<size_t>(shots) * ne);

    // Grows `out` by one row of `bytes` and returns the row.
    auto new_row = [](std::vector<uint8_t> &out, size_t bytes) {
        out.resize(out.size() + bytes);
        return out.data() + out.size() - bytes;
    };
    SchrodingerState state = make_state(program, seed);
    ShotPoller poller(options);
    std::vector<uint8_t> observables(no);
    for (uint32_t s = 0; s < shots; ++s) {
        draw_first_noise_site(program, state);
        execute(program, state);
        if (!state.discarded) {
            batch.passed_shots++;
            normalised_observables(program, state, observables);
            bool any = false;
            for (uint32_t j = 0; j < no; ++j) {
                batch.observable_ones[j] += observables[j];
                any |= observables[j] != 0;
            }
            batch.logical_errors += any;
            if (keep_meas) rows.measurements(state, new_row(batch.measurements, rows.meas_bytes));
            if (keep_dets) rows.detectors(state, new_row(batch.detectors, rows.det_bytes));
            if (keep_obs) rows.observables(observables, new_row(batch.observables, rows.obs_bytes));
            if (keep_exps) batch.exp_vals.insert(batch.exp_vals.end(), state.exp_vals.begin(), state.exp_vals.end());
        }
        if (s + 1 < shots) {
            state.reset();
        }
        poller.after_shot();
    }
    return batch;
}

ShotPoller::ShotPoller(const SampleOptions &options) : poll_(options.poll ? &options.poll : nullptr) {
    if (poll_ != nullptr) last_ns_ = coarse_now_ns();
}

void ShotPoller::after_shot() {
    if (poll_ == nullptr) return;
    const int64_t now = coarse_now_ns();
    if (now - last_ns_ < kPollIntervalNs) return;
    last_ns_ = now;
    (*poll_)();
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
