// Batch samplers and the reference syndrome. Record buffers become NumPy arrays without copying.

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "hir/hir_module.h"
#include "python/bindings.h"
#include "python/sample_results.h"
#include "python/usage_guard.h"
#include "sampling/compiled_sampler.h"
#include "sampling/sample.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvo::python {

namespace {

// Copies each byte into a new Python list as an int, so the reference syndrome's bits come back as
// plain ints; an empty vector gives an empty list.
nb::list byte_list(const std::vector<uint8_t> &bytes) {
    nb::list out;
    for (uint8_t b : bytes) {
        out.append(nb::int_(b));
    }
    return out;
}

// Docstring of the module-level sample() bound in bind_sampling. It describes the shot blocks, the
// seeding and the bit-packed layout that callers rely on, so it has to change whenever the
// sampler's shot order or layout does.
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

Shots run in blocks of 1024 in shot order; block b draws from the seeded generator advanced by b jumps
of 2^128 steps (block 0 from the generator itself, so a call of at most 1024 shots is one stream).
Blocks may run on several threads (up to ``get_num_threads()``, below peak rank 18), each with its own
state; a seeded result does not depend on the number of threads.

Raises:
    ValueError: for a post-selected program, because a fixed number of rows cannot represent discarded
        shots; use sample_survivors(program, shots, keep_records=True) instead.)";

// Docstring of the module-level sample_survivors(). It is the only place that tells Python callers
// the counters are always filled while the record arrays have 0 rows unless keep_records is true.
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

Ctrl-C stops a long call with KeyboardInterrupt.

Shots run in the blocks and streams described for ``sample`` (possibly on several threads); records are
kept in shot order, and a seeded result does not depend on the number of threads.)";

// Class docstring of _CompiledSampler. The kept-alive Program it mentions comes from
// nb::keep_alive<1, 2> on __init__.
const char *const kCompiledSamplerDoc = R"(The native compiled sampler behind quarvo.CompiledSampler (use Program.compile_sampler).

Holds its Program (kept alive), the early-post-selection copy, the noise-run table, the noiseless run tree
and one generator; calls on one sampler run one at a time.)";

// Copies each listed ShotStats field into a dict keyed by its own name. A field added to ShotStats
// reaches Python only once it is added here.
nb::dict stats_dict(const ShotStats &s) {
    nb::dict out;
    out["shots"] = s.shots;
    out["from_start"] = s.from_start;
    out["from_snapshot"] = s.from_snapshot;
    out["final_state"] = s.final_state;
    out["discarded"] = s.discarded;
    out["discarded_early"] = s.discarded_early;
    out["instructions"] = s.instructions;
    out["stepped_over"] = s.stepped_over;
    out["threads"] = s.threads;
    out["batches"] = s.batches;
    return out;
}

// Same shape as stats_dict for ShotPlan: one key per field, under the field's name. The plan and
// plan_text getters both read a plan through released_plan.
nb::dict plan_dict(const ShotPlan &p) {
    nb::dict out;
    out["early_postselection"] = p.early_postselection;
    out["step_over_noise_runs"] = p.step_over_noise_runs;
    out["defer_array"] = p.defer_array;
    out["share_noiseless_run"] = p.share_noiseless_run;
    out["parallel_blocks"] = p.parallel_blocks;
    out["threads"] = p.threads;
    out["tree_used"] = p.tree_used;
    out["tree_sized_for"] = p.tree_sized_for;
    out["tree_stretches"] = p.tree_stretches;
    out["tree_note"] = p.tree_note;
    out["batched"] = p.batched;
    out["batch_width"] = p.batch_width;
    out["batch_note"] = p.batch_note;
    out["per_shot_ns"] = p.per_shot_ns;
    out["batched_ns"] = p.batched_ns;
    return out;
}

// Builds the plan with the interpreter lock released, because a running call holds the sampler and
// its Ctrl-C poll needs the lock. The plan is returned by value, so it does not depend on the
// guard's scope.
ShotPlan released_plan(const CompiledSampler &s) {
    nb::gil_scoped_release release;
    return s.plan();
}

// Raises ValueError before any work for a post-selected program. The message is assembled from the
// call's name and the suggested replacement, for example call "sample_k()" with instead
// "sample_k_survivors(shots, k, keep_records=True)".
void refuse_postselected(const CompiledModule &program, const char *call, const char *instead) {
    if (program.has_postselection) {
        throw nb::value_error((std::string(call) +
                               " cannot be used with post-selected programs because it returns a fixed number of "
                               "rows and cannot discard shots. Use " + instead + " instead.")
                                  .c_str());
    }
}

// Each sampling method below keeps the same order of steps. With the lock held it reads the
// sampler's program, refuses post-selection where the call returns fixed rows, and parses the
// options. It then releases the lock, runs the sampler under a SharedUse of the Program, and
// builds the result once the lock is back.
void bind_compiled_sampler(nb::module_ &m) {
    nb::class_<CompiledSampler>(m, "_CompiledSampler", kCompiledSamplerDoc)
        .def(
            "__init__",
            [](CompiledSampler *self, const CompiledModule &program, std::optional<uint64_t> seed,
               bool share_noiseless_run, bool early_postselection, bool step_over_noise_runs, bool defer_array,
               int threads, const std::string &batched, uint32_t batch_width) {
                // The Python class passes every switch explicitly, which is why none of the
                // arguments of __init__ has a default here.
                SamplerSwitches switches;
                // The Python class has checked the spelling: "auto", "on" or "off".
                switches.batched = batched == "on" ? BatchMode::ON : batched == "off" ? BatchMode::OFF : BatchMode::AUTO;
                switches.batch_width = batch_width;
                switches.share_noiseless_run = share_noiseless_run;
                switches.early_postselection = early_postselection;
                switches.step_over_noise_runs = step_over_noise_runs;
                switches.defer_array = defer_array;
                switches.threads = threads;
                // Construction runs without the interpreter lock but under a SharedUse of the
                // Program. A concurrent call that holds the Program exclusively therefore raises
                // RuntimeError instead of racing the build.
                nb::gil_scoped_release release;
                SharedUse reading(&program, "Program");
                // Placement new into the storage nanobind provides for self. keep_alive<1, 2>
                // keeps the Program object alive as long as the sampler.
                new (self) CompiledSampler(program, seed, switches);
            },
            "program"_a, "seed"_a.none(), "share_noiseless_run"_a, "early_postselection"_a,
            "step_over_noise_runs"_a, "defer_array"_a, "threads"_a, "batched"_a, "batch_width"_a,
            nb::keep_alive<1, 2>())
        .def(
            "sample",
            [](CompiledSampler &sampler, uint32_t shots, bool bit_packed, const std::vector<std::string> &skip) {
                const CompiledModule &program = sampler.program();
                // Checked before options are parsed, so a post-selected program gets this
                // ValueError even when skip also holds an unknown name.
                refuse_postselected(program, "sample()", "sample_survivors(shots, keep_records=True)");
                // Parsed while the lock is still held, so an unknown skip name raises ValueError
                // before any shot runs.
                const SampleOptions options = sample_options(bit_packed, skip);
                SampleBatch batch;
                {
                    nb::gil_scoped_release release;
                    // The guard's scope ends before batch_result, so the Program is marked as read
                    // only while shots run.
                    SharedUse reading(&program, "Program");
                    batch = sampler.sample(shots, options);
                }
                // The row count is the requested shots, because the post-selection check above
                // rules out any discarded shots.
                return batch_result(program, std::move(batch), shots, options);
            },
            "shots"_a, "bit_packed"_a, "skip"_a)
        .def(
            "sample_survivors",
            [](CompiledSampler &sampler, uint32_t shots, bool keep_records, bool bit_packed,
               const std::vector<std::string> &skip) {
                const CompiledModule &program = sampler.program();
                // No post-selection check here: survivors can be sampled from any program, and the
                // discarded shots only show up in the counters.
                const SampleOptions options = sample_options(bit_packed, skip);
                SurvivorBatch batch;
                {
                    nb::gil_scoped_release release;
                    SharedUse reading(&program, "Program");
                    batch = sampler.sample_survivors(shots, keep_records, options);
                }
                // keep_records is passed on so that the result gives its record arrays
                // passed_shots rows, or 0 rows when records were not kept.
                return survivor_result(program, std::move(batch), keep_records, options);
            },
            "shots"_a, "keep_records"_a, "bit_packed"_a, "skip"_a)
        .def(
            "sample_k",
            [](CompiledSampler &sampler, uint32_t shots, uint32_t k, bool bit_packed,
               const std::vector<std::string> &skip) {
                const CompiledModule &program = sampler.program();
                // Same refusal as sample(), with a suggestion that keeps the k argument.
                refuse_postselected(program, "sample_k()", "sample_k_survivors(shots, k, keep_records=True)");
                const SampleOptions options = sample_options(bit_packed, skip);
                SampleBatch batch;
                {
                    nb::gil_scoped_release release;
                    SharedUse reading(&program, "Program");
                    batch = sampler.sample_k(shots, k, options);
                }
                // The row count is again shots, not k.
                return batch_result(program, std::move(batch), shots, options);
            },
            "shots"_a, "k"_a, "bit_packed"_a, "skip"_a)
        .def(
            "sample_k_survivors",
            [](CompiledSampler &sampler, uint32_t shots, uint32_t k, bool keep_records, bool bit_packed,
               const std::vector<std::string> &skip) {
                const CompiledModule &program = sampler.program();
                const SampleOptions options = sample_options(bit_packed, skip);
                SurvivorBatch batch;
                {
                    nb::gil_scoped_release release;
                    SharedUse reading(&program, "Program");
                    // Same pattern as sample_survivors, with k forwarded to the sampler.
                    batch = sampler.sample_k_survivors(shots, k, keep_records, options);
                }
                return survivor_result(program, std::move(batch), keep_records, options);
            },
            "shots"_a, "k"_a, "keep_records"_a, "bit_packed"_a, "skip"_a)
        // The getters wait for a running call with the interpreter lock released: that call's Ctrl-C poll
        // takes the lock while it holds the sampler's.
        .def_prop_ro("last_stats",
                     [](const CompiledSampler &s) {
                         // Filled with the lock released; stats_dict then builds the Python dict
                         // after the lock is taken back.
                         ShotStats stats;
                         {
                             nb::gil_scoped_release release;
                             stats = s.last_stats();
                         }
                         return stats_dict(stats);
                     })
        .def_prop_ro("plan", [](const CompiledSampler &s) { return plan_dict(released_plan(s)); })
        .def_prop_ro("plan_text", [](const CompiledSampler &s) { return describe(released_plan(s)); })
        .def_prop_ro("natural_shots_seen", &CompiledSampler::natural_shots_seen,
                     nb::call_guard<nb::gil_scoped_release>());
}

}  // namespace

// Registers compute_reference_syndrome. The native computation runs without the lock under a
// SharedUse of the HirModule, and the Python dict is built only after the lock is reacquired.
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
            // Python objects need the interpreter lock, so the dict is built after the release
            // block has ended.
            nb::dict out;
            out["detectors"] = byte_list(ref.detectors);
            out["observables"] = byte_list(ref.observables);
            return out;
        },
        "hir"_a, nb::sig("def compute_reference_syndrome(hir: HirModule) -> dict[str, list[int]]"),
        "Compute noiseless reference syndrome for an HirModule.\n\n"
        "Returns a dict with 'detectors' and 'observables' lists.");
}

// Registers the module-level sample and sample_survivors, then the _CompiledSampler class, all on
// the same module.
void bind_sampling(nb::module_ &m) {
    m.def(
        "sample",
        [](const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed, bool bit_packed,
           const std::vector<std::string> &skip) {
            // Inline copy of the check in refuse_postselected; its suggestion names the program
            // argument that the module-level call takes.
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
                // A None seed is passed through unchanged; per the docstring, the sampler then
                // seeds from hardware entropy.
                batch = sample(program, shots, seed, options);
            }
            return batch_result(program, std::move(batch), shots, options);
        },
        "program"_a, "shots"_a, "seed"_a = nb::none(), nb::kw_only(), "bit_packed"_a = false,
        "skip"_a = std::vector<std::string>{},
        nb::sig("def sample(program: Program, shots: int, seed: int | None = None, *, bit_packed: bool = False, "
                "skip: collections.abc.Sequence[str] = ()) -> typing.Any"),
        kSampleDoc);

    // Unlike sample(), this accepts post-selected programs, and keep_records may be given
    // positionally.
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
            return survivor_result(program, std::move(batch), keep_records, options);
        },
        "program"_a, "shots"_a, "seed"_a = nb::none(), "keep_records"_a = false, nb::kw_only(),
        "bit_packed"_a = false, "skip"_a = std::vector<std::string>{},
        nb::sig("def sample_survivors(program: Program, shots: int, seed: int | None = None, "
                "keep_records: bool = False, *, bit_packed: bool = False, "
                "skip: collections.abc.Sequence[str] = ()) -> typing.Any"),
        kSampleSurvivorsDoc);

    // The class is registered last, on the same module as the free functions.
    bind_compiled_sampler(m);
}

}  // namespace quarvo::python
