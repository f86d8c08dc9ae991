/*
 * Turns native sampling batches into Python SampleResult objects. sample_options reads the
 * caller's skip names and bit_packed flag into SampleOptions and installs a callback that polls
 * for Python signals. batch_result and survivor_result then move each vector of a batch into an
 * array, putting None where that array was skipped. Both must be called with the lock held, since
 * they create Python objects.
 */
#include "python/sample_results.h"

#include "bytecode/compiled_module.h"
#include "sampling/record_rows.h"

namespace nb = nanobind;

namespace quarvo::python {

namespace {

// The Python class is looked up on each call, so its module is imported when a result is first
// built.
nb::object sample_result_class() {
    return nb::module_::import_("quarvo._sample_result").attr("SampleResult");
}

// A record array of `rows` rows of `width` records in the chosen layout, or None when skipped.
nb::object record_array(bool built, std::vector<uint8_t> &&values, size_t rows, uint32_t width, bool packed) {
    // A skipped array becomes None, and its vector is left unmoved.
    if (!built) {
        return nb::none();
    }
    // The bytes are moved into the array, which then owns them. The row width comes from
    // record_row_bytes, so the layout depends on packed.
    return owning_array(std::move(values), {rows, record_row_bytes(width, packed)});
}

nb::object exp_val_array(bool built, std::vector<double> &&values, size_t rows, uint32_t width) {
    if (!built) {
        return nb::none();
    }
    // The shape is rows by width doubles, with one column per expectation value.
    return owning_array(std::move(values), {rows, size_t{width}});
}

}  // namespace

SampleOptions sample_options(bool bit_packed, const std::vector<std::string> &skip) {
    SampleOptions options;
    options.bit_packed = bit_packed;
    for (const std::string &name : skip) {
        // Repeated names just clear the same switch again; an empty skip list leaves every array
        // enabled.
        if (name == "measurements") {
            options.measurements = false;
        } else if (name == "detectors") {
            options.detectors = false;
        } else if (name == "observables") {
            options.observables = false;
        } else if (name == "exp_vals") {
            options.exp_vals = false;
        } else {
            // Any name outside the four raises ValueError, and the error lists the accepted names.
            throw nb::value_error(("skip: unknown array '" + name +
                                   "' (expected 'measurements', 'detectors', 'observables' or 'exp_vals')")
                                      .c_str());
        }
    }
    options.poll = [] {
        // The lock is taken inside the callback because PyErr_CheckSignals must run with it held.
        // A pending signal, such as KeyboardInterrupt, is rethrown as python_error, which ends
        // sampling.
        nb::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) {
            throw nb::python_error();
        }
    };
    return options;
}

nb::object batch_result(const CompiledModule &program, SampleBatch &&batch, size_t rows,
                        const SampleOptions &options) {
    const bool packed = options.bit_packed;
    nb::object meas =
        record_array(options.measurements, std::move(batch.measurements), rows, program.num_measurements, packed);
    nb::object dets = record_array(options.detectors, std::move(batch.detectors), rows, program.num_detectors, packed);
    nb::object obs =
        record_array(options.observables, std::move(batch.observables), rows, program.num_observables, packed);
    nb::object exps = exp_val_array(options.exp_vals, std::move(batch.exp_vals), rows, program.num_exp_vals);
    nb::none none;
    // The four None values fill the total_shots, passed_shots, logical_errors and observable_ones
    // positions, which only survivor_result sets.
    return sample_result_class()(meas, dets, obs, none, none, none, none, exps);
}

nb::object survivor_result(const CompiledModule &program, SurvivorBatch &&batch, bool keep_records,
                           const SampleOptions &options) {
    // With keep_records false the record arrays are built with zero rows, while the counts and
    // observable totals are still reported.
    const size_t rows = keep_records ? batch.passed_shots : 0;
    const bool packed = options.bit_packed;
    // resize pads with zeros or truncates, e.g. 2 counts for 3 observables become [a, b, 0].
    batch.observable_ones.resize(program.num_observables, 0);  // the array's shape reads this many
    nb::object ones = owning_array(std::move(batch.observable_ones), {size_t{program.num_observables}});
    nb::object meas =
        record_array(options.measurements, std::move(batch.measurements), rows, program.num_measurements, packed);
    nb::object dets = record_array(options.detectors, std::move(batch.detectors), rows, program.num_detectors, packed);
    nb::object obs =
        record_array(options.observables, std::move(batch.observables), rows, program.num_observables, packed);
    nb::object exps = exp_val_array(options.exp_vals, std::move(batch.exp_vals), rows, program.num_exp_vals);
    return sample_result_class()(meas, dets, obs, nb::int_(batch.total_shots), nb::int_(batch.passed_shots),
                                 nb::int_(batch.logical_errors), ones, exps);
}

}  // namespace quarvo::python
