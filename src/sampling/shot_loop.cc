#include "sampling/shot_loop.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "bytecode/compiled_module.h"
#include "sampling/program_state.h"
#include "sampling/record_rows.h"
#include "svm/dispatch.h"
#include "svm/state.h"

namespace quarvo {

namespace {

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

// Every normalised observable of the shot into `out` (num_observables bytes).
void normalised_observables(const CompiledModule &program, const SchrodingerState &state,
                            std::vector<uint8_t> &out) {
    for (uint32_t j = 0; j < program.num_observables; ++j) {
        out[j] = normalised_observable(program, state, j);
    }
}

}  // namespace

SampleBatch sample_shots(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                         const SampleOptions &options, const MakeShotFaults &make_faults) {
    SampleBatch batch;
    if (shots == 0) {
        return batch;
    }
    const RowWriter rows(program, options);
    if (options.measurements) batch.measurements = zeroed_rows<uint8_t>(shots, rows.meas_bytes);
    if (options.detectors) batch.detectors = zeroed_rows<uint8_t>(shots, rows.det_bytes);
    if (options.observables) batch.observables = zeroed_rows<uint8_t>(shots, rows.obs_bytes);
    if (options.exp_vals) batch.exp_vals = zeroed_rows<double>(shots, program.num_exp_vals);
    const ShotFaults start_shot = make_faults();

    SchrodingerState state = state_for_program(program, seed);
    ShotPoller poller(options);
    std::vector<uint8_t> observables(program.num_observables);
    for (uint32_t s = 0; s < shots; ++s) {
        start_shot(state);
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

SurvivorBatch sample_surviving_shots(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                                     bool keep_records, const SampleOptions &options,
                                     const MakeShotFaults &make_faults) {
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
    // Too large a reservation throws std::length_error before any shot runs.
    if (keep_meas) batch.measurements.reserve(static_cast<size_t>(shots) * rows.meas_bytes);
    if (keep_dets) batch.detectors.reserve(static_cast<size_t>(shots) * rows.det_bytes);
    if (keep_obs) batch.observables.reserve(static_cast<size_t>(shots) * rows.obs_bytes);
    if (keep_exps) batch.exp_vals.reserve(static_cast<size_t>(shots) * ne);
    const ShotFaults start_shot = make_faults();

    // Grows `out` by one row of `bytes` and returns the row.
    auto new_row = [](std::vector<uint8_t> &out, size_t bytes) {
        out.resize(out.size() + bytes);
        return out.data() + out.size() - bytes;
    };
    SchrodingerState state = state_for_program(program, seed);
    ShotPoller poller(options);
    std::vector<uint8_t> observables(no);
    for (uint32_t s = 0; s < shots; ++s) {
        start_shot(state);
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

}  // namespace quarvo
