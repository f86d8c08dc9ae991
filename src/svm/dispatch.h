#pragma once

// Choice of the interpreter build for the whole process, and the checked entry point execute().

#include <cstdint>
#include <string>
#include <vector>

#include "svm/cpu_features.h"

namespace quarvo {

struct CompiledModule;
struct SchrodingerState;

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

// The builds (SCALAR, AVX2, AVX512) the CPU can run, narrowest first.
std::vector<Backend> runnable_builds(const CpuFeatures &features);

// The unchecked entry point of a build (svm/interpreter.h); `build` is SCALAR, AVX2 or AVX512.
using BuildEntry = void (*)(const CompiledModule &, SchrodingerState &);
BuildEntry build_entry(Backend build);

// The selection rule: `force_isa` is the value of QUARVO_FORCE_ISA, or null when it is not set.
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

}  // namespace quarvo
