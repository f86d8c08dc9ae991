// Batch samplers and the reference syndrome. Record buffers become NumPy arrays without copying.

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "hir/hir_module.h"
#include "python/bindings.h"
#include "python/usage_guard.h"
#include "sampling/record_rows.h"
#include "sampling/sample.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvo::python {

namespace {

// A NumPy array of `shape` that takes over `values`; the capsule frees the buffer with the array.
template <typename T, size_t Dims>
nb::object owning_array(std::vector<T> &&values, const size_t (&shape)[Dims]) {
    auto *owner = new std::vector<T>(std::move(values));
    nb::capsule deleter(owner, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
    return nb::cast(nb::ndarray<nb::numpy, T>(owner->data(), Dims, shape, deleter));
}

nb::object sample_result_class() {
    return nb::module_::import_("quarvo._sample_result").attr("SampleResult");
}

nb::list byte_list(const std::vector<uint8_t> &bytes) {
    nb::list out;
    for (uint8_t b : bytes) {
        out.append(nb::int_(b));
    }
    return out;
}

// Sampler options from the keyword arguments; `skip` names arrays that are not built.
SampleOptions sample_options(bool bit_packed, const std::vector<std::string> &skip) {
    SampleOptions options;
    options.bit_packed = bit_packed;
    for (const std::string &name : skip) {
        if (name == "measurements") {
            options.measurements = false;
        } else if (name == "detectors") {
            options.detectors = false;
        } else if (name == "observables") {
            options.observables = false;
        } else if (name == "exp_vals") {
            options.exp_vals = false;
        } else {
            throw nb::value_error(("skip: unknown array '" + name +
                                   "' (expected 'measurements', 'detectors', 'observables' or 'exp_vals')")
                                      .c_str());
        }
    }
    // Between shots the sampler briefly takes the interpreter lock to run pending signal handlers, so
    // Ctrl-C raises KeyboardInterrupt promptly; the Python error unwinds the sampler and frees its buffers.
    options.poll = [] {
        nb::gil_scoped_acquire acquire;
        if (PyErr_CheckSignals() != 0) {
            throw nb::python_error();
        }
    };
    return options;
}

// A record array of `rows` rows of `width` records in the chosen layout, or None when skipped.
nb::object record_array(bool built, std::vector<uint8_t> &&values, size_t rows, uint32_t width, bool packed) {
    if (!built) {
        return nb::none();
    }
    return owning_array(std::move(values), {rows, record_row_bytes(width, packed)});
}

nb::object exp_val_array(bool built, std::vector<double> &&values, size_t rows, uint32_t width) {
    if (!built) {
        return nb::none();
    }
    return owning_array(std::move(values), {rows, size_t{width}});
}

const char *const kSampleDoc = R"(Run a compiled program and return a SampleResult.

Every shot becomes one row of the result's arrays: ``.measurements`` (uint8, shots x num_measurements),
``.detectors`` (uint8, shots x num_detectors), ``.observables`` (uint8, shots x num_observables,
normalised against the program's expected parities) and ``.exp_vals`` (float64, shots x num_exp_vals).
The result unpacks as ``m, d, o = sample(program, shots)``.

Args:
    program: a compiled Program.
    shots: number of shots.
    seed: seed of the shot stream; None seeds from hardware entropy. A seeded call is reproducible.
    bit_packed: record rows bit-packed in stim's b8 layout (bit j of a row is bit j % 8 of byte j // 8,
        rows padded to whole bytes), so arrays have ceil(width / 8) columns; stim.write_shot_data_file
        accepts them with bit_packed=True.
    skip: names of arrays not to build ('measurements', 'detectors', 'observables', 'exp_vals'); they
        are None in the result and cost no memory.

Ctrl-C stops a long call with KeyboardInterrupt.

Raises:
    ValueError: for a post-selected program, because a fixed number of rows cannot represent discarded
        shots; use sample_survivors(program, shots, keep_records=True) instead.)";

const char *const kSampleSurvivorsDoc = R"(Sample shots and return results only for surviving (non-discarded) shots.

Shots that fail a post-selection check are counted and dropped. The result always fills
``.total_shots``, ``.passed_shots``, ``.discards``, ``.logical_errors`` (surviving shots with any
normalised observable set) and ``.observable_ones`` (per observable, surviving shots with it set). The
per-shot arrays are filled only when ``keep_records=True`` (one row per surviving shot); otherwise they
have 0 rows.

Args:
    program: a compiled Program (post-selected or not).
    shots: number of shots.
    seed: seed of the shot stream; None seeds from hardware entropy.
    keep_records: keep the records of surviving shots (True or False).
    bit_packed: record rows bit-packed in stim's b8 layout, as for sample().
    skip: names of record arrays not to build, as for sample(); the counters are always filled.

Ctrl-C stops a long call with KeyboardInterrupt.)";

}  // namespace

void bind_reference_syndrome(nb::module_ &m) {
    m.def(
        "compute_reference_syndrome",
        [](const HirModule &hir) {
            ReferenceSyndrome ref;
            {
                nb::gil_scoped_release release;
                SharedUse reading(&hir, "HirModule");
                ref = compute_reference_syndrome(hir);
            }
            nb::dict out;
            out["detectors"] = byte_list(ref.detectors);
            out["observables"] = byte_list(ref.observables);
            return out;
        },
        "hir"_a,
        "Compute noiseless reference syndrome for an HirModule.\n\n"
        "Returns a dict with 'detectors' and 'observables' lists.");
}

void bind_sampling(nb::module_ &m) {
    m.def(
        "sample",
        [](const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed, bool bit_packed,
           const std::vector<std::string> &skip) {
            if (program.has_postselection) {
                throw nb::value_error(
                    "sample() cannot be used with post-selected programs because it returns a fixed number of "
                    "rows and cannot discard shots. Use sample_survivors(program, shots, keep_records=True) "
                    "instead.");
            }
            const SampleOptions options = sample_options(bit_packed, skip);
            SampleBatch batch;
            {
                nb::gil_scoped_release release;
                SharedUse reading(&program, "Program");
                batch = sample(program, shots, seed, options);
            }
            const size_t rows = shots;
            nb::object meas = record_array(options.measurements, std::move(batch.measurements), rows,
                                           program.num_measurements, bit_packed);
            nb::object dets =
                record_array(options.detectors, std::move(batch.detectors), rows, program.num_detectors, bit_packed);
            nb::object obs = record_array(options.observables, std::move(batch.observables), rows,
                                          program.num_observables, bit_packed);
            nb::object exps = exp_val_array(options.exp_vals, std::move(batch.exp_vals), rows, program.num_exp_vals);
            nb::none none;
            return sample_result_class()(meas, dets, obs, none, none, none, none, exps);
        },
        "program"_a, "shots"_a, "seed"_a = nb::none(), nb::kw_only(), "bit_packed"_a = false,
        "skip"_a = std::vector<std::string>{},
        nb::sig("def sample(program: Program, shots: int, seed: int | None = None, *, bit_packed: bool = False, "
                "skip: collections.abc.Sequence[str] = ()) -> typing.Any"),
        kSampleDoc);

    m.def(
        "sample_survivors",
        [](const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed, bool keep_records,
           bool bit_packed, const std::vector<std::string> &skip) {
            const SampleOptions options = sample_options(bit_packed, skip);
            SurvivorBatch batch;
            {
                nb::gil_scoped_release release;
                SharedUse reading(&program, "Program");
                batch = sample_survivors(program, shots, seed, keep_records, options);
            }
            const size_t rows = keep_records ? batch.passed_shots : 0;
            nb::object ones = owning_array(std::move(batch.observable_ones), {size_t{program.num_observables}});
            nb::object meas = record_array(options.measurements, std::move(batch.measurements), rows,
                                           program.num_measurements, bit_packed);
            nb::object dets =
                record_array(options.detectors, std::move(batch.detectors), rows, program.num_detectors, bit_packed);
            nb::object obs = record_array(options.observables, std::move(batch.observables), rows,
                                          program.num_observables, bit_packed);
            nb::object exps = exp_val_array(options.exp_vals, std::move(batch.exp_vals), rows, program.num_exp_vals);
            return sample_result_class()(meas, dets, obs, nb::int_(batch.total_shots), nb::int_(batch.passed_shots),
                                         nb::int_(batch.logical_errors), ones, exps);
        },
        "program"_a, "shots"_a, "seed"_a = nb::none(), "keep_records"_a = false, nb::kw_only(),
        "bit_packed"_a = false, "skip"_a = std::vector<std::string>{},
        nb::sig("def sample_survivors(program: Program, shots: int, seed: int | None = None, "
                "keep_records: bool = False, *, bit_packed: bool = False, "
                "skip: collections.abc.Sequence[str] = ()) -> typing.Any"),
        kSampleSurvivorsDoc);
}

}  // namespace quarvo::python
