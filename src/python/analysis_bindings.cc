// k-fault samplers, per-site fault probabilities, fault-set evaluation, the dense statevector and the two internal probability
// functions behind quarvo.basis_probabilities() and quarvo.record_probabilities().

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <complex>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "frontend/gate_table.h"
#include "hir/hir_module.h"
#include "python/bindings.h"
#include "python/sample_results.h"
#include "python/usage_guard.h"
#include "sampling/basis_probabilities.h"
#include "sampling/fault_sets.h"
#include "sampling/k_fault.h"
#include "sampling/record_probabilities.h"
#include "sampling/sample.h"
#include "sampling/statevector.h"
#include "svm/state.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace quarvo::python {

namespace {

using MaskArray = nb::ndarray<const uint64_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using RecordArray = nb::ndarray<const uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Docstring of sample_k. The post-selection refusal it describes is enforced in the binding
// itself, before any sampling starts.
const char *const kSampleKDoc = R"(Sample with exactly k forced faults per shot (importance sampling).

Every shot applies exactly k faults. Fault sites are the program's noise sites followed by its readout-noise
entries (see Program.noise_site_probabilities); the faulty sites are drawn from the exact conditional
Poisson-Binomial distribution of independent sites given K = k, and a faulty noise site applies one of its
channels with probability proportional to the channel's. When all site probabilities are equal, an O(k)
Fisher-Yates sampler draws a uniform k-subset instead.

Results are conditioned on K = k. Combine strata with the weights P(K = k): sum_k P(K=k) * rate_k. For
post-selected circuits combine numerator and denominator separately:
p_fail = sum_k P(K=k) * errors_k / shots_k / sum_k P(K=k) * passed_k / shots_k
(quarvo.stratified_estimate does all of this).

Args:
    program: a compiled Program without post-selection.
    shots: number of shots.
    k: number of faults per shot.
    seed: seed of the shot stream; None seeds from hardware entropy.
    bit_packed: record rows bit-packed in stim's b8 layout (bit j of a row is bit j % 8 of byte j // 8,
        rows padded to whole bytes), as for sample().
    skip: names of arrays not to build ('measurements', 'detectors', 'observables', 'exp_vals'); they
        are None in the result and cost no memory.

Ctrl-C stops a long call with KeyboardInterrupt.

Returns:
    A SampleResult with one row per shot, laid out like sample()'s.

Raises:
    ValueError: for a post-selected program (a fixed number of rows cannot represent discarded shots; use
        sample_k_survivors(program, shots, k, keep_records=True)), when k exceeds the number of fault
        sites, or when the stratum K = k has zero probability mass.)";

// Docstring of sample_k_survivors. Unlike sample_k, this binding accepts post-selected programs.
const char *const kSampleKSurvivorsDoc = R"(Sample survivors with exactly k forced faults per shot.

Draws the faults like sample_k() and keeps only the shots that pass post-selection. The result always
fills ``.total_shots``, ``.passed_shots``, ``.discards``, ``.logical_errors`` and ``.observable_ones``,
and fills the per-shot arrays only when ``keep_records=True`` (otherwise they have 0 rows).

Args:
    program: a compiled Program (post-selected or not).
    shots: number of shots.
    k: number of faults per shot.
    seed: seed of the shot stream; None seeds from hardware entropy.
    keep_records: keep the records of surviving shots (True or False).
    bit_packed: record rows bit-packed in stim's b8 layout, as for sample().
    skip: names of record arrays not to build, as for sample(); the counters are always filled.

Ctrl-C stops a long call with KeyboardInterrupt.

Raises:
    ValueError: when k exceeds the number of fault sites or the stratum K = k has zero probability mass.)";

// Docstring of the read-only Program.noise_site_probabilities property that bind_analysis
// attaches.
const char *const kNoiseSiteProbabilitiesDoc = R"(Per-site total fault probabilities: quantum noise sites followed by
readout noise entries. Use for Poisson-Binomial PMF computation.

Entry i < Q is the summed channel probability of noise site i; entry Q + j is the flip probability of
readout-noise entry j. These are the sites that sample_k() conditions on.)";

}  // namespace

// Attaches one property to the Program type and registers the k-fault, statevector, probability
// and fault-set functions on m. Most bindings convert arguments while the GIL is held, then
// release it and hold the program in shared use inside an inner block. Their numpy results are
// built after that block ends and the GIL is back.
void bind_analysis(nb::module_ &m) {
    nb::handle program_type = nb::type<CompiledModule>();
    // The property is added to the already registered Program type by calling Python's
    // builtins.property on a method. Passing None for the setter and deleter makes it read-only,
    // and the fourth argument is its docstring.
    nb::object property = nb::module_::import_("builtins").attr("property");
    nb::setattr(program_type, "noise_site_probabilities",
                property(nb::cpp_function(
                             [](const CompiledModule &program) {
                                 // Length Q + R: the Q noise sites first, then the R readout-noise
                                 // entries.
                                 std::vector<double> p = noise_site_probabilities(program);
                                 const size_t n = p.size();
                                 // The vector is moved into a 1-D array of length n rather than
                                 // copied element by element.
                                 return owning_array(std::move(p), {n});
                             },
                             nb::is_method(), nb::scope(program_type), nb::name("noise_site_probabilities"),
                             nb::sig("def noise_site_probabilities(self) -> numpy.typing.NDArray[numpy.float64]")),
                         nb::none(), nb::none(), kNoiseSiteProbabilitiesDoc));

    m.def(
        "get_statevector",
        [](const CompiledModule &program, const SchrodingerState &state) {
            std::vector<std::complex<double>> v;
            {
                nb::gil_scoped_release release;
                SharedUse reading(&program, "Program");
                // The program is held in shared use and the state in exclusive use until the block
                // closes, so no other user of the state can run alongside the expansion.
                ExclusiveUse using_state(&state, "State");
                v = get_statevector(program, state);
                // last_program of 0 marks a state that has not executed since it was made or
                // reset. std::invalid_argument reaches Python as ValueError, as the docstring
                // promises.
                if (state.last_program == 0) {
                    throw std::invalid_argument(
                        "get_statevector: the state has not run a program since it was made or reset; call "
                        "execute(program, state) first");
                }
                // program_identity catches a state that ran a different program, or this program
                // before a pass changed it. The expanded vector would not match that program.
                if (state.last_program != program_identity(program)) {
                    throw std::invalid_argument(
                        "get_statevector: the state last ran another program (or this one before a pass changed "
                        "it); its vector would be wrong. Pass the program the state last ran with execute()");
                }
            }
            // Built after the GIL is reacquired, at the end of the inner block.
            const size_t n = v.size();
            return owning_array(std::move(v), {n});
        },
        "program"_a, "state"_a,
        "Expand the SVM state into a dense statevector.\n\n"
        "The state must have run this program last (execute(program, state)); ValueError otherwise.");

    m.def(
        "sample_k",
        [](const CompiledModule &program, uint32_t shots, uint32_t k, std::optional<uint64_t> seed, bool bit_packed,
           const std::vector<std::string> &skip) {
            // Checked before the GIL is released or any sampling starts. A post-selected program
            // needs a variable number of rows, which sample_k's fixed-size result cannot hold.
            if (program.has_postselection) {
                throw nb::value_error(
                    "sample_k() cannot be used with post-selected programs because it returns a fixed number of "
                    "rows and cannot discard shots. Use sample_k_survivors(program, shots, k, keep_records=True) "
                    "instead.");
            }
            // Options are parsed from skip while the GIL is still held, so a bad name fails before
            // any sampling work is done.
            const SampleOptions options = sample_options(bit_packed, skip);
            SampleBatch batch;
            {
                nb::gil_scoped_release release;
                SharedUse reading(&program, "Program");
                batch = sample_k(program, shots, k, seed, options);
            }
            // shots is passed on so the result is laid out with one row per shot.
            return batch_result(program, std::move(batch), shots, options);
        },
        "program"_a, "shots"_a, "k"_a, "seed"_a = nb::none(), nb::kw_only(), "bit_packed"_a = false,
        "skip"_a = std::vector<std::string>{},
        nb::sig("def sample_k(program: Program, shots: int, k: int, seed: int | None = None, *, "
                "bit_packed: bool = False, skip: collections.abc.Sequence[str] = ()) -> typing.Any"),
        kSampleKDoc);

    m.def(
        "sample_k_survivors",
        [](const CompiledModule &program, uint32_t shots, uint32_t k, std::optional<uint64_t> seed,
           bool keep_records, bool bit_packed, const std::vector<std::string> &skip) {
            // Post-selection is allowed here: survivors are counted and, when asked, kept, instead
            // of filling a fixed number of rows.
            const SampleOptions options = sample_options(bit_packed, skip);
            SurvivorBatch batch;
            {
                nb::gil_scoped_release release;
                SharedUse reading(&program, "Program");
                batch = sample_k_survivors(program, shots, k, seed, keep_records, options);
            }
            // keep_records goes to both the sampler and the result builder. With it false, the
            // per-shot arrays have 0 rows and only the counters are filled.
            return survivor_result(program, std::move(batch), keep_records, options);
        },
        "program"_a, "shots"_a, "k"_a, "seed"_a = nb::none(), "keep_records"_a = false, nb::kw_only(),
        "bit_packed"_a = false, "skip"_a = std::vector<std::string>{},
        nb::sig("def sample_k_survivors(program: Program, shots: int, k: int, seed: int | None = None, "
                "keep_records: bool = False, *, bit_packed: bool = False, "
                "skip: collections.abc.Sequence[str] = ()) -> typing.Any"),
        kSampleKSurvivorsDoc);

    m.def(
        "_basis_probabilities_from_bitmasks",
        [](const CompiledModule &program, MaskArray basis_masks) {
            // c_contig guarantees a row-major flat buffer. With rows = 3 and width = 2, the span
            // holds 6 words, and row r is words[2r] and words[2r + 1].
            const std::span<const uint64_t> words(basis_masks.data(), basis_masks.size());
            const uint64_t rows = basis_masks.shape(0);
            const uint64_t width = basis_masks.shape(1);
            std::vector<double> out;
            {
                nb::gil_scoped_release release;
                SharedUse reading(&program, "Program");
                out = basis_probabilities(program, words, rows, width);
            }
            const size_t n = out.size();
            return owning_array(std::move(out), {n});
        },
        "program"_a, "basis_masks"_a, "Internal helper for quarvo.basis_probabilities().");

    m.def(
        "_record_probabilities_from_records",
        [](const CompiledModule &program, RecordArray records) {
            // Only the row count is passed on alongside the flat bytes; the column count of the
            // 2-D array is not passed separately.
            const std::span<const uint8_t> bytes(records.data(), records.size());
            const uint64_t rows = records.shape(0);
            std::vector<double> out;
            {
                nb::gil_scoped_release release;
                SharedUse reading(&program, "Program");
                out = record_probabilities(program, bytes, rows);
            }
            const size_t n = out.size();
            return owning_array(std::move(out), {n});
        },
        "program"_a, "records"_a,
        "Internal helper for quarvo.record_probabilities(). Returns log-probabilities; the Python wrapper "
        "exponentiates to linear unless return_log=True.");

    m.def(
        "_record_probabilities_ignoring_annotations",
        [](const CompiledModule &program, RecordArray records) {
            const std::span<const uint8_t> bytes(records.data(), records.size());
            const uint64_t rows = records.shape(0);
            std::vector<double> out;
            {
                nb::gil_scoped_release release;
                SharedUse reading(&program, "Program");
                // Detectors and observables only read the record, so the record's probability is that of the
                // program without them.
                CompiledModule bare = program;
                // Removes every DETECTOR and OBSERVABLE instruction and leaves all others in
                // order.
                std::erase_if(bare.bytecode, [](const Instruction &ins) {
                    return ins.op() == Opcode::OP_DETECTOR || ins.op() == Opcode::OP_OBSERVABLE;
                });
                // The copy is given an empty source map instead of the original's.
                bare.source_map = SourceMap();
                out = record_probabilities(bare, bytes, rows);
            }
            const size_t n = out.size();
            return owning_array(std::move(out), {n});
        },
        "program"_a, "records"_a,
        "Internal helper of the determinism check of compile(normalize_syndromes=True): ln P(record) of a "
        "noiseless program, its detectors and observables left out.");

    m.def(
        "_noise_site_table",
        [](const CompiledModule &program) {
            // This binding keeps the GIL for the whole table build. The program is held in shared
            // use until the lambda returns.
            SharedUse reading(&program, "Program");
            const ConstantPool &pool = program.constant_pool;
            // (line, gate name, targets, [(pauli, probability)]); line 0, gate "" and empty Paulis when
            // the program was pickled before origins were kept.
            using Row = std::tuple<uint32_t, std::string, std::vector<uint32_t>,
                                   std::vector<std::pair<std::string, double>>>;
            std::vector<Row> out;
            // One row per noise site and one per readout-noise entry, in the same
            // sites-then-readout order that noise_site_probabilities describes.
            out.reserve(pool.noise_sites.size() + pool.readout_noise.size());
            // An unknown gate is reported as an empty name instead of being looked up in the gate
            // table.
            auto name = [](GateType gate) {
                return gate == GateType::UNKNOWN ? std::string() : std::string(gate_info(gate).name);
            };
            for (const NoiseSite &site : pool.noise_sites) {
                std::vector<std::pair<std::string, double>> outcomes;
                for (size_t c = 0; c < site.channels.size(); ++c) {
                    // Channels past the recorded Pauli labels get an empty label but keep their
                    // probability. For example, 3 channels with no labels give three ("", p)
                    // pairs.
                    const bool known = c < site.origin.paulis.size();
                    outcomes.emplace_back(known ? site.origin.paulis[c] : std::string(), site.channels[c].prob);
                }
                out.emplace_back(site.origin.line, name(site.origin.gate), site.origin.targets, std::move(outcomes));
            }
            for (const ReadoutNoiseEntry &e : pool.readout_noise) {
                // A readout entry becomes a row with its one measurement index as the target and a
                // single "FLIP" outcome carrying the flip probability.
                out.emplace_back(e.line, name(e.gate), std::vector<uint32_t>{e.meas_idx},
                                 std::vector<std::pair<std::string, double>>{{"FLIP", e.prob}});
            }
            return out;
        },
        "program"_a, "Internal helper for Program.noise_sites().");

    m.def(
        "_evaluate_fault_sets",
        [](const CompiledModule &program, const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> &sets,
           uint32_t shots, std::optional<uint64_t> seed, uint32_t max_exact_measurements) {
            // Set i becomes fault list i, so result i matches sets[i]. An empty set gives an empty
            // fault list.
            std::vector<std::vector<Fault>> faults(sets.size());
            for (size_t i = 0; i < sets.size(); ++i) {
                // Each (site, channel) pair becomes one Fault, keeping the order given in the set.
                for (const auto &[site, channel] : sets[i]) {
                    faults[i].push_back(Fault{site, channel});
                }
            }
            std::vector<FaultSetResult> results;
            {
                nb::gil_scoped_release release;
                SharedUse reading(&program, "Program");
                // seed may be None. It has no default in the signature, so the caller must always
                // pass it.
                results = evaluate_fault_sets(program, faults, shots, seed, max_exact_measurements);
            }
            std::vector<std::tuple<double, double, double, double, bool>> out;
            out.reserve(results.size());
            for (const FaultSetResult &r : results) {
                // Tuple order is acceptance, logical_error, acceptance_stderr,
                // logical_error_stderr, exact, matching the helper's docstring.
                out.emplace_back(r.acceptance, r.logical_error, r.acceptance_stderr, r.logical_error_stderr, r.exact);
            }
            return out;
        },
        "program"_a, "sets"_a, "shots"_a, "seed"_a.none(), "max_exact_measurements"_a,
        "Internal helper for quarvo.evaluate_fault_set(): (acceptance, logical_error, their standard errors, "
        "exact) per set of (site, outcome index) faults.");
}

}  // namespace quarvo::python
