/*
 * Picks one interpreter build for the whole process and sends every run to it. At load,
 * select_backend sets g_backend from QUARVO_FORCE_ISA and the detected CPU features. execute,
 * execute_span and execute_batch then use g_backend to index per-Backend tables of plain entry
 * points, and build_entry and its siblings hand out the same tables to callers that pick a build
 * themselves. Each table has six slots in Backend order, so a build missing from the binary, or a
 * forced build the CPU cannot run, lands on a trap that throws std::runtime_error. Only execute
 * lays out and checks the state (check_state_fits) before its kernel runs.
 */
#include "svm/dispatch.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include "bytecode/compiled_module.h"
#include "svm/batch_context.h"
#include "svm/exec_context.h"
#include "svm/interpreter.h"
#include "svm/state.h"

namespace quarvo {

namespace {

using Kernel = BuildEntry;

// Reached only through the TRAP_UNKNOWN slots, which select_backend picks for any trimmed,
// lower-cased value other than the three build names.
[[noreturn]] void trap_unknown_error() {
    throw std::runtime_error(
        "QUARVO_FORCE_ISA is set to an unrecognized value. Accepted values are 'avx512', 'avx2', 'scalar' "
        "(case-insensitive). Unset QUARVO_FORCE_ISA to use the auto-detected fallback.");
}

// Two causes share TRAP_AVX2, so the message is chosen when it throws. A binary without the build
// is reported first, because then no CPU could run it.
[[noreturn]] void trap_avx2_error() {
    if (!build_compiled(Backend::AVX2)) {
        throw std::runtime_error(
            "QUARVO_FORCE_ISA=avx2 requested but this quarvo was built without its avx2 interpreter (the "
            "compiler could not target AVX2). Unset QUARVO_FORCE_ISA to use the auto-detected fallback, or set "
            "it to 'scalar' explicitly.");
    }
    throw std::runtime_error(
        "QUARVO_FORCE_ISA=avx2 requested but host CPU lacks one or more required features (avx2, bmi2, fma). "
        "Unset QUARVO_FORCE_ISA to use the auto-detected fallback, or set it to 'scalar' explicitly.");
}

// Works as trap_avx2_error does, but the CPU message lists the five features avx512 needs.
[[noreturn]] void trap_avx512_error() {
    if (!build_compiled(Backend::AVX512)) {
        throw std::runtime_error(
            "QUARVO_FORCE_ISA=avx512 requested but this quarvo was built without its avx512 interpreter (the "
            "compiler could not target AVX-512). Unset QUARVO_FORCE_ISA to use the auto-detected fallback, or "
            "set it to 'avx2' or 'scalar' explicitly.");
    }
    throw std::runtime_error(
        "QUARVO_FORCE_ISA=avx512 requested but host CPU lacks one or more required features (avx2, bmi2, "
        "fma, avx512f, avx512dq). Unset QUARVO_FORCE_ISA to use the auto-detected fallback, or set it to "
        "'avx2' or 'scalar' explicitly.");
}

// These have the BuildEntry shape so they can fill kKernels slots. They ignore their arguments, so
// nothing in the state is touched before the throw.
[[noreturn]] void trap_unknown(const CompiledModule &, SchrodingerState &) { trap_unknown_error(); }
[[noreturn]] void trap_avx2(const CompiledModule &, SchrodingerState &) { trap_avx2_error(); }
[[noreturn]] void trap_avx512(const CompiledModule &, SchrodingerState &) { trap_avx512_error(); }

using SpanKernel = SpanBuildEntry;

// Indexed by Backend; the traps throw their configuration error. A build left out of this binary has its
// trap in its place (select_backend never picks it).
constexpr SpanKernel kSpanTraps[] = {
    [](const CompiledModule &p, SchrodingerState &s, const RunSpan &) { trap_unknown(p, s); },
    [](const CompiledModule &p, SchrodingerState &s, const RunSpan &) { trap_avx2(p, s); },
    [](const CompiledModule &p, SchrodingerState &s, const RunSpan &) { trap_avx512(p, s); },
};
// Slots 1 and 2 hold the real span loops only when that build is compiled. Otherwise they reuse
// the trap lambdas, so the table keeps one entry per Backend value and
// static_cast<size_t>(g_backend) can always index it.
constexpr SpanKernel kSpanKernels[] = {
    scalar::execute_span_internal,
#if QUARVO_HAS_AVX2_BUILD
    avx2::execute_span_internal,
#else
    kSpanTraps[1],
#endif
#if QUARVO_HAS_AVX512_BUILD
    avx512::execute_span_internal,
#else
    kSpanTraps[2],
#endif
    kSpanTraps[0], kSpanTraps[1], kSpanTraps[2],
};

// Indexed by Backend, as kSpanKernels.
constexpr BatchBuildEntry kBatchKernels[] = {
    scalar::run_batch,
#if QUARVO_HAS_AVX2_BUILD
    avx2::run_batch,
#else
    [](const BatchContext &) { trap_avx2_error(); },
#endif
#if QUARVO_HAS_AVX512_BUILD
    avx512::run_batch,
#else
    [](const BatchContext &) { trap_avx512_error(); },
#endif
    [](const BatchContext &) { trap_unknown_error(); },
    [](const BatchContext &) { trap_avx2_error(); },
    [](const BatchContext &) { trap_avx512_error(); },
};

// Indexed by Backend.
constexpr Kernel kKernels[] = {
    scalar::execute_internal,
#if QUARVO_HAS_AVX2_BUILD
    avx2::execute_internal,
#else
    trap_avx2,
#endif
#if QUARVO_HAS_AVX512_BUILD
    avx512::execute_internal,
#else
    trap_avx512,
#endif
    trap_unknown, trap_avx2, trap_avx512,
};

// Whether each build is compiled in, indexed by Backend (CMakeLists.txt defines the macros).
constexpr bool kCompiled[] = {true, QUARVO_HAS_AVX2_BUILD != 0, QUARVO_HAS_AVX512_BUILD != 0};

// The widest build the CPU runs.
Backend automatic(const CpuFeatures &f) { return runnable_builds(f).back(); }

// Written once by the static initialiser when the module loads, only read afterwards.
const Backend g_backend = select_backend(std::getenv("QUARVO_FORCE_ISA"), detect_cpu_features());

// Builds the shared capacity message. For example, ("detectors", 2, 3) reads "... it has 2
// detectors, the program needs 3".
std::string describe_shortfall(const char *what, uint64_t have, uint64_t need) {
    return std::string("execute(): the state is too small for this program: it has ") + std::to_string(have) +
           " " + what + ", the program needs " + std::to_string(need);
}

}  // namespace

bool cpu_can_run(Backend build, const CpuFeatures &f) {
    // The three features avx2 needs are also required for avx512, so here avx512 runnable implies
    // avx2 runnable.
    const bool avx2_set = f.avx2 && f.fma && f.bmi2;
    switch (build) {
        case Backend::SCALAR: return true;
        case Backend::AVX2: return avx2_set;
        case Backend::AVX512: return avx2_set && f.avx512f && f.avx512dq;
        // Only the three trap values reach this case, so traps are never reported as runnable.
        default: return false;
    }
}

bool build_compiled(Backend build) {
    // The bound check keeps the trap values 3 to 5 from indexing past the three entries of
    // kCompiled.
    return build <= Backend::AVX512 && kCompiled[static_cast<size_t>(build)];
}

std::vector<Backend> runnable_builds(const CpuFeatures &features) {
    std::vector<Backend> out;
    // The loop goes narrowest first, which gives the order automatic relies on: back() is the
    // widest build. SCALAR always passes both tests, so the list is never empty.
    for (Backend build : {Backend::SCALAR, Backend::AVX2, Backend::AVX512}) {
        if (build_compiled(build) && cpu_can_run(build, features)) {
            out.push_back(build);
        }
    }
    return out;
}

// The index is the Backend value. For a trap value the entry returned is the trap function, which
// throws when called.
BuildEntry build_entry(Backend build) { return kKernels[static_cast<size_t>(build)]; }

SpanBuildEntry span_build_entry(Backend build) { return kSpanKernels[static_cast<size_t>(build)]; }

BatchBuildEntry batch_build_entry(Backend build) { return kBatchKernels[static_cast<size_t>(build)]; }

// An unset or blank value takes the automatic choice; any other value must name a build after
// trimming and lower-casing. A named wide build that the binary lacks or the CPU cannot run
// selects its trap rather than a narrower build.
Backend select_backend(const char *force_isa, const CpuFeatures &features) {
    if (force_isa == nullptr) {
        return automatic(features);
    }
    std::string value(force_isa);
    size_t first = 0, last = value.size();
    // Trims leading and trailing whitespace, so "\nscalar\n" becomes "scalar". The cast to
    // unsigned char keeps bytes above 127 valid arguments for std::isspace.
    while (first < last && std::isspace(static_cast<unsigned char>(value[first]))) {
        ++first;
    }
    while (last > first && std::isspace(static_cast<unsigned char>(value[last - 1]))) {
        --last;
    }
    value = value.substr(first, last - first);
    // Lower-casing lets "Avx512" and "SCALAR" match. Hyphens and inner spaces are kept, so
    // "avx-512" and "scalar avx2" match no name.
    for (char &c : value) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // An all-whitespace value is treated as unset.
    if (value.empty()) {
        return automatic(features);
    }
    if (value == "avx512") {
        return build_compiled(Backend::AVX512) && cpu_can_run(Backend::AVX512, features) ? Backend::AVX512
                                                                                          : Backend::TRAP_AVX512;
    }
    if (value == "avx2") {
        return build_compiled(Backend::AVX2) && cpu_can_run(Backend::AVX2, features) ? Backend::AVX2
                                                                                    : Backend::TRAP_AVX2;
    }
    // Scalar needs no CPU feature and is always compiled, so it has no trap.
    if (value == "scalar") {
        return Backend::SCALAR;
    }
    // Any other value selects the unknown-value trap, including a build name with extra text after
    // it.
    return Backend::TRAP_UNKNOWN;
}

const char *backend_name(Backend backend) {
    switch (backend) {
        case Backend::SCALAR: return "scalar";
        case Backend::AVX2: return "avx2";
        case Backend::AVX512: return "avx512";
        case Backend::TRAP_UNKNOWN: return "trap:unknown";
        case Backend::TRAP_AVX2: return "trap:avx2";
        case Backend::TRAP_AVX512: return "trap:avx512";
    }
    // Reached only for a value outside the six enumerators, since the switch has no default.
    return "trap:unknown";
}

Backend active_backend() { return g_backend; }

std::string svm_backend() { return backend_name(g_backend); }

// Refuses with std::invalid_argument a state whose buffers are smaller than the program needs. The
// checks run in a fixed order, so the message names the first shortfall found.
void check_state_fits(const CompiledModule &program, const SchrodingerState &state) {
    if (state.amplitudes == nullptr) {
        throw std::invalid_argument("execute(): the state has no amplitude buffer (it was moved from)");
    }
    // Expansions start from the state's current rank; a state left active by an earlier run needs room
    // for the program's peak on top of it.
    const uint64_t rank_needed = static_cast<uint64_t>(state.active_k) + program.peak_rank;
    // The state must have the program's group slot count, and for a grouped program a stride of
    // 2^peak_group_rank; for example, peak_group_rank 3 needs stride 8. execute calls use_groups
    // just before this check.
    const bool laid_out = program.group_slots == state.group_slots &&
                          (program.group_slots == 0 || state.group_stride == uint64_t{1} << program.peak_group_rank);
    if (!laid_out) {
        throw std::invalid_argument("execute(): the state's arrays are not laid out for this program's active groups");
    }
    // A grouped program's arrays were sized by use_groups; the rank bound is one array's.
    if (program.group_slots == 0 && rank_needed > state.peak_rank) {
        // With no axes left active, the shortfall is the program's own peak. Otherwise the message
        // names the leftover axes: for example, state peak_rank 2, active_k 2 and program peak 2
        // need 4, so it suggests reset().
        if (state.active_k == 0) {
            throw std::invalid_argument("execute(): the state is too small for this program: its peak_rank is " +
                                        std::to_string(state.peak_rank) + ", the program needs " +
                                        std::to_string(program.peak_rank));
        }
        throw std::invalid_argument(
            "execute(): the state is too small for this program: it has peak_rank " +
            std::to_string(state.peak_rank) + " with " + std::to_string(state.active_k) +
            " axes still active from an earlier run, and the program needs " + std::to_string(program.peak_rank) +
            " more (call reset() between runs)");
    }
    if (program.total_meas_slots > state.meas_record.size()) {
        throw std::invalid_argument(
            describe_shortfall("measurement slots", state.meas_record.size(), program.total_meas_slots));
    }
    if (program.num_detectors > state.det_record.size()) {
        throw std::invalid_argument(describe_shortfall("detectors", state.det_record.size(), program.num_detectors));
    }
    if (program.num_observables > state.obs_record.size()) {
        throw std::invalid_argument(
            describe_shortfall("observables", state.obs_record.size(), program.num_observables));
    }
    if (program.num_exp_vals > state.exp_vals.size()) {
        throw std::invalid_argument(
            describe_shortfall("expectation values", state.exp_vals.size(), program.num_exp_vals));
    }
    const ConstantPool &pool = program.constant_pool;
    // Frame words are the larger of two values: the qubit count rounded up to 64-bit words, and
    // the widest mask arena. For example, 65 qubits need (65 + 63) / 64 = 2 words.
    uint64_t words_needed = (static_cast<uint64_t>(program.num_qubits) + 63) / 64;
    for (const PauliMaskArena *arena : {&pool.cp_masks, &pool.noise_masks, &pool.exp_val_masks}) {
        words_needed = std::max<uint64_t>(words_needed, arena->num_words);
    }
    // Both frame halves must reach that width, but the message reports only frame_x's size.
    if (words_needed > state.frame_x.size() || words_needed > state.frame_z.size()) {
        throw std::invalid_argument(
            describe_shortfall("frame words (64 qubits each)", state.frame_x.size(), words_needed));
    }
    // An empty forced_outcomes list forces nothing; a non-empty one must cover every measurement
    // slot.
    if (!state.forced_outcomes.empty() && state.forced_outcomes.size() < program.total_meas_slots) {
        throw std::invalid_argument(describe_shortfall("forced outcomes", state.forced_outcomes.size(),
                                                       program.total_meas_slots));
    }
}

// The order matters. The trap throws before use_groups or the checks can touch the state, and the
// checks run after use_groups so they see the layout the kernel will use.
void execute(const CompiledModule &program, SchrodingerState &state) {
    const Kernel kernel = kKernels[static_cast<size_t>(g_backend)];
    // The three trap values are the only ones above AVX512 in Backend.
    if (g_backend >= Backend::TRAP_UNKNOWN) {
        kernel(program, state);  // throws the configuration error
    }
    // A moved-from state skips the layout step, and check_state_fits then refuses it with its
    // null-amplitude check.
    if (state.amplitudes != nullptr) {
        state.use_groups(program.group_slots, program.peak_group_rank);  // lays out a state made elsewhere
    }
    check_state_fits(program, state);
    kernel(program, state);
}

void execute_span(const CompiledModule &program, SchrodingerState &state, const RunSpan &span) {
    // There is no trap test and no state check here. A trap slot throws when called, and sizing
    // the state is the caller's job.
    kSpanKernels[static_cast<size_t>(g_backend)](program, state, span);
}

// Batches take the same unchecked path, with trap slots throwing their configuration error.
void execute_batch(const BatchContext &ctx) { kBatchKernels[static_cast<size_t>(g_backend)](ctx); }

}  // namespace quarvo
