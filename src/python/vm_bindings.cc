// Python surface of the VM: the process-wide backend and thread settings, the State class and execute().

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>
#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <optional>
#include <string>

#include "bytecode/compiled_module.h"
#include "bytecode/instruction.h"
#include "hir/hir_module.h"
#include "python/bindings.h"
#include "python/usage_guard.h"
#include "sampling/statevector.h"  // program_identity
#include "svm/dispatch.h"
#include "svm/state.h"

namespace nb = nanobind;

namespace quarvo::python {

namespace {

// The most threads a parallel region may ask for: the OpenMP thread limit, the process limit on
// threads, and 64 per online CPU (far beyond any useful oversubscription, well before thread creation
// fails and the runtime aborts).
int64_t max_num_threads() {
    // The starting value is the OpenMP limit; each of the following checks can only lower it.
    int64_t limit = omp_get_thread_limit();
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when it cannot tell, and in that case the CPU cap is skipped.
    if (cpus > 0) limit = std::min<int64_t>(limit, 64 * int64_t{cpus});
    rlimit rl{};
    // The process thread limit is applied only when it can be read and is finite.
    if (getrlimit(RLIMIT_NPROC, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        limit = std::min<int64_t>(limit, static_cast<int64_t>(rl.rlim_cur));
    }
    // The floor of 1 makes set_num_threads(1) valid even if some reported limit is 0.
    return std::max<int64_t>(limit, 1);
}

}  // namespace

// Registers the process-wide settings and introspection functions.
void bind_vm_globals(nb::module_ &m) {
    m.def("svm_backend", []() { return svm_backend(); },
          "Return the active SVM dispatch backend.\n\n"
          "Reflects the interpreter build resolved when the module was loaded from the CPU's features, or "
          "the QUARVO_FORCE_ISA override: normally \"avx512\", \"avx2\" or \"scalar\". When the override "
          "names an ISA this CPU cannot run, or an unrecognised value, it is \"trap:avx512\", \"trap:avx2\" "
          "or \"trap:unknown\", and the next execute() raises RuntimeError naming the missing features or "
          "the accepted values.");
    m.def("set_num_threads",
          [](int64_t num_threads) {
              // Computed on every call, so changes to the process limits take effect without
              // reloading the module.
              const int64_t limit = max_num_threads();
              // Rejects the value before OpenMP sees it. For example, with a limit of 64, a
              // request for 0 or 65 raises ValueError and 64 is accepted.
              if (num_threads < 1 || num_threads > limit) {
                  throw nb::value_error(("set_num_threads: num_threads must be between 1 and " +
                                         std::to_string(limit) + " on this machine, got " +
                                         std::to_string(num_threads))
                                            .c_str());
              }
              // The range check above bounds the value by omp_get_thread_limit(), an int, so the
              // narrowing cast keeps it unchanged.
              omp_set_num_threads(static_cast<int>(num_threads));
          },
          nb::arg("num_threads"),
          "Set the number of OpenMP threads for multi-core statevector operations.\n\n"
          "Below peak rank 18 the samplers split a call's shots into blocks that run on these threads, each "
          "with its own state (a seeded result does not depend on the thread count); from peak rank 18 (a "
          "statevector of 4 MB or more) each shot's statevector operations use them instead. With "
          "multiprocessing (for example sinter), set 1 per worker. Has no effect in a build without OpenMP.\n\n"
          "Raises ValueError when num_threads is below 1 or above what this machine can run (the OpenMP "
          "thread limit, the process's thread limit, or 64 per CPU).");
    m.def("get_num_threads", []() { return omp_get_max_threads(); },
          "Return the current maximum number of OpenMP threads.\n\n"
          "Samplers use them for blocks of shots below peak rank 18 and for statevector operations from peak "
          "rank 18 (a statevector of 4 MB or more). Returns 1 in a build without OpenMP.");
    m.def("_num_optypes", []() { return kNumOpTypes; });
    m.def("_num_opcodes", []() { return kNumOpcodes; });
    m.def(
        "_runnable_builds",
        []() {
            std::vector<std::string> out;
            // Only builds that both exist in this module and run on the detected CPU features are
            // listed.
            for (Backend b : runnable_builds(detect_cpu_features())) {
                out.push_back(backend_name(b));
            }
            return out;
        },
        "The interpreter builds this module holds and this CPU can run, narrowest first (for tests and "
        "benchmarks).");
    m.def(
        "_compiled_builds",
        []() {
            std::vector<std::string> out;
            // The fixed list gives the narrowest-first order, and build_compiled drops any build
            // the compiler could not target.
            for (Backend b : {Backend::SCALAR, Backend::AVX2, Backend::AVX512}) {
                if (build_compiled(b)) out.push_back(backend_name(b));
            }
            return out;
        },
        "The interpreter builds this module holds, whatever the CPU (the wide ones are left out where the "
        "compiler could not target them).");
}

// Binds State plus the free function execute; every State method that touches the state takes an
// ExclusiveUse of it.
void bind_state(nb::module_ &m) {
    nb::class_<SchrodingerState>(m, "State", "Schrodinger VM execution state")
        .def(nb::new_([](uint32_t peak_rank, uint32_t num_measurements, uint32_t num_detectors,
                         uint32_t num_observables, uint32_t num_exp_vals, std::optional<uint64_t> seed) {
                 StateConfig config;
                 config.peak_rank = peak_rank;
                 config.num_measurements = num_measurements;
                 config.num_qubits = 0;  // the frame then covers max(peak_rank, 1) qubits
                 config.num_detectors = num_detectors;
                 config.num_observables = num_observables;
                 config.num_exp_vals = num_exp_vals;
                 config.seed = seed;
                 // The factory returns the state by value, and nanobind's new_ places it in the
                 // Python object.
                 return SchrodingerState(config);
             }),
             nb::kw_only(), nb::arg("peak_rank"), nb::arg("num_measurements"), nb::arg("num_detectors") = 0,
             nb::arg("num_observables") = 0, nb::arg("num_exp_vals") = 0, nb::arg("seed") = nb::none())
        .def("reset",
             [](SchrodingerState &s) {
                 // Raises RuntimeError if another thread is executing on this state, instead of
                 // resetting it mid-run.
                 ExclusiveUse use(&s, "State");
                 s.reset();
                 // Clearing last_program ties the reset state to no program; execute sets it again
                 // only after a run succeeds.
                 s.last_program = 0;
             },
             "Prepare the state for the next shot.")
        .def("reseed", [](SchrodingerState &s, uint64_t seed) { ExclusiveUse use(&s, "State"); s.reseed(seed); },
             nb::arg("seed"), "Replace the generator state with four consecutive SplitMix64 outputs of seed.")
        .def_prop_ro("dust_clamps", [](const SchrodingerState &s) { ExclusiveUse use(&s, "State"); return s.dust_clamps; },
                     "Measurement branches with tiny non-zero weight that were treated as impossible.")
        .def_prop_ro("meas_record", [](const SchrodingerState &s) { ExclusiveUse use(&s, "State"); return s.meas_record; },
                     "A copy of the measurement record, hidden slots included.")
        .def_prop_ro("det_record", [](const SchrodingerState &s) { ExclusiveUse use(&s, "State"); return s.det_record; },
                     "A copy of the detector record.")
        .def_prop_ro("obs_record", [](const SchrodingerState &s) { ExclusiveUse use(&s, "State"); return s.obs_record; },
                     "A copy of the observable record.")
        .def_prop_ro("exp_vals", [](const SchrodingerState &s) { ExclusiveUse use(&s, "State"); return s.exp_vals; },
                     "A copy of the expectation values.")
        .def("__repr__",
             [](const SchrodingerState &s) { return "State(array_size=" + std::to_string(s.array_size) + ")"; });

    m.def(
        "execute",
        [](const CompiledModule &program, SchrodingerState &state) {
            // The whole lambda runs without the interpreter lock (call_guard). The Program is
            // taken shared, so several States can run one Program at once, while the State is
            // taken exclusively.
            SharedUse reading(&program, "Program");
            ExclusiveUse running(&state, "State");
            state.last_program = 0;  // a failed run leaves a state of no program
            execute(program, state);
            // Reached only when execute returns normally, so the state records the identity of the
            // program that actually completed on it.
            state.last_program = program_identity(program);
        },
        nb::arg("program"), nb::arg("state"), nb::call_guard<nb::gil_scoped_release>(),
        "Execute a compiled program, updating the state in-place.");
}

}  // namespace quarvo::python
