// Batch samplers and the reference syndrome. Record buffers become NumPy arrays without copying.

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include "bytecode/compiled_module.h"
#include "hir/hir_module.h"
#include "python/bindings.h"
#include "python/usage_guard.h"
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

const char *const kSampleDoc = R"(Run a compiled program and return a SampleResult.

Every shot becomes one row of the result's arrays: ``.measurements`` (uint8, shots x num_measurements),
``.detectors`` (uint8, shots x num_detectors), ``.observables`` (uint8, shots x num_observables,
normalised against the program's expected parities) and ``.exp_vals`` (float64, shots x num_exp_vals).
The result unpacks as ``m, d, o = sample(program, shots)``.

Args:
    program: a compiled Program.
    shots: number of shots.
    seed: seed of the shot stream; None seeds from hardware entropy. A seeded call is reproducible.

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
    keep_records: keep the records of surviving shots (True or False).)";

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
        [](const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed) {
            if (program.has_postselection) {
                throw nb::value_error(
                    "sample() cannot be used with post-selected programs because it returns a fixed number of "
                    "rows and cannot discard shots. Use sample_survivors(program, shots, keep_records=True) "
                    "instead.");
            }
            SampleBatch batch;
            {
                nb::gil_scoped_release release;
                SharedUse reading(&program, "Program");
                batch = sample(program, shots, seed);
            }
            const size_t rows = shots;
            nb::object meas = owning_array(std::move(batch.measurements), {rows, size_t{program.num_measurements}});
            nb::object dets = owning_array(std::move(batch.detectors), {rows, size_t{program.num_detectors}});
            nb::object obs = owning_array(std::move(batch.observables), {rows, size_t{program.num_observables}});
            nb::object exps = owning_array(std::move(batch.exp_vals), {rows, size_t{program.num_exp_vals}});
            nb::none none;
            return sample_result_class()(meas, dets, obs, none, none, none, none, exps);
        },
        "program"_a, "shots"_a, "seed"_a = nb::none(), kSampleDoc);

    m.def(
        "sample_survivors",
        [](const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed, bool keep_records) {
            SurvivorBatch batch;
            {
                nb::gil_scoped_release release;
                SharedUse reading(&program, "Program");
                batch = sample_survivors(program, shots, seed, keep_records);
            }
            const size_t rows = keep_records ? batch.passed_shots : 0;
            nb::object ones = owning_array(std::move(batch.observable_ones), {size_t{program.num_observables}});
            nb::object meas = owning_array(std::move(batch.measurements), {rows, size_t{program.num_measurements}});
            nb::object dets = owning_array(std::move(batch.detectors), {rows, size_t{program.num_detectors}});
            nb::object obs = owning_array(std::move(batch.observables), {rows, size_t{program.num_observables}});
            nb::object exps = owning_array(std::move(batch.exp_vals), {rows, size_t{program.num_exp_vals}});
            return sample_result_class()(meas, dets, obs, nb::int_(batch.total_shots), nb::int_(batch.passed_shots),
                                         nb::int_(batch.logical_errors), ones, exps);
        },
        "program"_a, "shots"_a, "seed"_a = nb::none(), "keep_records"_a = false, kSampleSurvivorsDoc);
}

}  // namespace quarvo::python
