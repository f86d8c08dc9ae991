#pragma once

// Choice of the interpreter build for the whole process, and the checked entry point execute().

#include <cstdint>
#include <string>
#include <vector>

#include "svm/cpu_features.h"

namespace quarvo {

struct CompiledModule;
struct SchrodingerState;
struct RunSpan;
struct BatchContext;

// The six possible active kernels: three builds and three traps that report a configuration error.
enum class Backend : uint8_t {
    SCALAR = 0,
    AVX2 = 1,
    AVX512 = 2,
    TRAP_UNKNOWN = 3,  // QUARVO_FORCE_ISA holds an unrecognised value
    TRAP_AVX2 = 4,     // avx2 forced, CPU lacks avx2, bmi2 or fma
    TRAP_AVX512 = 5,   // avx512 forced, CPU lacks one of its five features
};

// The one statement of which builds a CPU can run: scalar always; avx2 with avx2, fma and bmi2; avx512 with
// those and avx512f, avx512dq. False for the traps.
bool cpu_can_run(Backend build, const CpuFeatures &features);

// Whether this binary holds the build: scalar always; the wide builds are left out where the compiler
// could not target them or the target is not x86-64 (CMakeLists.txt). False for the traps.
bool build_compiled(Backend build);

// The builds (SCALAR, AVX2, AVX512) this binary holds and the CPU can run, narrowest first.
std::vector<Backend> runnable_builds(const CpuFeatures &features);

// The unchecked entry point of a build (svm/interpreter.h); `build` is SCALAR, AVX2 or AVX512.
using BuildEntry = void (*)(const CompiledModule &, SchrodingerState &);
BuildEntry build_entry(Backend build);

// The unchecked span entry point of a build (execute_span's kernel); `build` is SCALAR, AVX2 or AVX512.
using SpanBuildEntry = void (*)(const CompiledModule &, SchrodingerState &, const RunSpan &);
SpanBuildEntry span_build_entry(Backend build);

// The unchecked batched loop of a build (svm/batch_handlers.inc); `build` is SCALAR, AVX2 or AVX512.
using BatchBuildEntry = void (*)(const BatchContext &);
BatchBuildEntry batch_build_entry(Backend build);

// The selection rule: `force_isa` is the value of QUARVO_FORCE_ISA, or null when it is not set. A build
// that is forced but not compiled in selects its trap.
Backend select_backend(const char *force_isa, const CpuFeatures &features);

// "scalar", "avx2", "avx512", "trap:unknown", "trap:avx2" or "trap:avx512".
const char *backend_name(Backend backend);

// The kernel chosen once at load from the CPU and QUARVO_FORCE_ISA; never changes afterwards.
Backend active_backend();

// backend_name(active_backend()).
std::string svm_backend();

// Throws std::invalid_argument naming the first capacity of `state` (peak rank, measurement slots,
// detectors, observables, expectation values, frame words) that is too small for `program`, so that no
// instruction can write outside the state's buffers.
void check_state_fits(const CompiledModule &program, const SchrodingerState &state);

// Runs `program` once on `state` with the active kernel. A trap kernel throws std::runtime_error with its
// message and leaves the state untouched; a state too small for the program throws std::invalid_argument.
void execute(const CompiledModule &program, SchrodingerState &state);

// Runs the instructions of `span` once on `state` with the active kernel, stepping over the noise runs
// it names. Unchecked: the caller has checked a fresh state of the same size with check_state_fits, and
// `state` is either fresh (span from 0) or holds this program's state just before span.begin_pc. A trap
// kernel throws as in execute().
void execute_span(const CompiledModule &program, SchrodingerState &state, const RunSpan &span);

// Runs a whole program once over a batch of shots (svm/batch_context.h) with the active kernel. Unchecked:
// the context comes from a BatchState (svm/batch_state.h) made for the program, and every opcode of the
// program is batched (the opcode table's batched column). A trap kernel throws as in execute().
void execute_batch(const BatchContext &ctx);

}  // namespace quarvo
