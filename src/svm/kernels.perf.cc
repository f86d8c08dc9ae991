// Kernel benchmark: nanoseconds per amplitude of every array opcode at k = 6, 10, 16, 20 and 24 active
// axes, in each interpreter build the CPU supports, next to a plain memory copy of the same array measured
// in the same run. "copy/op" is the copy's time per amplitude divided by the kernel's: the share of memory
// bandwidth the kernel reaches (an in-place kernel reads and writes each amplitude once, like the copy;
// kernels that touch only part of the array, such as S or CZ, can exceed 1). The copy runs on the
// OpenMP team whenever the kernels do (k >= kParallelMinRank). Timings are the best of five trials. Below
// k = 16 a program holds 64 copies of the instruction, so the per-call entry into the interpreter is
// amortised and the figure is the instruction's own cost, dispatch included. The measurement rows pair
// the measurement of the top axis with the expansion that restores k.
//
// Build with -DQUARVO_BUILD_BENCHMARKS=ON, then run build/<name>/quarvo_kernel_bench [k ...].
// Figures and how to read them: benchmarks/README.md.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "svm/dispatch.h"
#include "svm/parallel_for.h"
#include "svm/state.h"

using namespace quarvo;

namespace {

using Clock = std::chrono::steady_clock;

struct Build {
    const char *name;
    BuildEntry run;
};

struct Case {
    const char *name;
    Instruction ins;
    std::optional<Instruction> then;  // a second instruction run after the first (measurement rows)
};

std::vector<Case> cases(uint32_t k) {
    const uint16_t mid = static_cast<uint16_t>(k / 2), top = static_cast<uint16_t>(k - 1);
    const double w_re = std::cos(0.3), w_im = std::sin(0.3);
    return {
        {"ARRAY_CNOT", make_array_cnot(1, mid)},
        {"ARRAY_CNOT mid->0", make_array_cnot(mid, 0)},
        {"ARRAY_CZ", make_array_cz(1, mid)},
        {"ARRAY_SWAP", make_array_swap(1, mid)},
        {"ARRAY_MULTI_CNOT", make_array_multi_cnot(mid, 0b1011)},
        {"ARRAY_MULTI_CZ", make_array_multi_cz(mid, 0b1011)},
        {"ARRAY_MULTI_CNOT 0", make_array_multi_cnot(0, 0b10110)},
        {"ARRAY_H axis 0", make_array_h(0)},
        {"ARRAY_H mid", make_array_h(mid)},
        {"ARRAY_H top", make_array_h(top)},
        {"ARRAY_S", make_array_s(mid)},
        {"ARRAY_S_DAG", make_array_s_dag(mid)},
        {"ARRAY_T", make_array_t(mid)},
        {"ARRAY_T axis 0", make_array_t(0)},
        {"ARRAY_T axis 1", make_array_t(1)},
        {"ARRAY_T_DAG", make_array_t_dag(mid)},
        {"ARRAY_ROT", make_array_rot(mid, w_re, w_im)},
        {"ARRAY_PARITY_T (1, mid, top)", make_array_parity_t(1, (uint64_t{1} << mid) | (uint64_t{1} << top))},
        {"ARRAY_PARITY_T (0, 1, 3)", make_array_parity_t(0, 0b1010)},
        {"ARRAY_PAULI_T X(mid)", make_array_pauli_t(mid, uint64_t{1} << mid, 0)},
        {"ARRAY_PAULI_T X(0,mid)Z(1,top)", make_array_pauli_t(0, 1 | (uint64_t{1} << mid), 0b10 | (uint64_t{1} << top))},
        {"ARRAY_PAULI_T Y(0..3)", make_array_pauli_t(0, 0b1111, 0b1111)},
        {"ARRAY_U2", make_array_u2(mid, 0)},
        {"ARRAY_U4", make_array_u4(1, mid, 0)},
        {"EXP_VAL", make_exp_val(0, 0)},
        {"MEAS_X+EXPAND", make_meas(Opcode::OP_MEAS_ACTIVE_INTERFERE, top, 0, false), make_expand(top)},
        {"SWAP_MEAS(0)+EXPAND", make_swap_meas_interfere(0, top, 0, false), make_expand(top)},
        {"SWAP_MEAS(mid)+EXPAND", make_swap_meas_interfere(mid, top, 0, false), make_expand(top)},
        {"MEAS_X+EXPAND_T", make_meas(Opcode::OP_MEAS_ACTIVE_INTERFERE, top, 0, false), make_expand_t(top)},
        {"MEAS_Z+EXPAND_T", make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, top, 0, false), make_expand_t(top)},
        {"MEAS_Z+EXPAND", make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, top, 0, false), make_expand(top)},
        {"MEAS_PARITY(0,1,mid)+EXPAND", make_meas_active_parity(0, top, 0b10 | (uint64_t{1} << mid), 0, false),
         make_expand(top)},
    };
}

ConstantPool pool(uint32_t k) {
    ConstantPool p;
    FusedU2Entry u2{};
    const double c = 1.0 / std::sqrt(2.0);
    for (int f = 0; f < 4; ++f) {
        u2.matrices[f] = {std::complex<double>(c, 0), {0, c}, {0, c}, {c, 0}};
        u2.phases[f] = 1;
        u2.out_bits[f] = static_cast<uint8_t>(f);
    }
    p.u2_matrices = {u2};
    FusedU4Entry u4{};
    for (FusedU4Variant &v : u4) {
        for (int i = 0; i < 16; ++i) v.matrix[i] = (i % 5 == 0) ? std::complex<double>(c, c) : 0.0;
        v.phase = 1;
    }
    p.u4_matrices = {u4};
    p.exp_val_masks = PauliMaskArena(k, 1);
    p.exp_val_masks.x_words[0] = 0b0101;
    p.exp_val_masks.z_words[0] = 0b1100;
    return p;
}

void fill(SchrodingerState &s, uint32_t k) {
    std::mt19937_64 gen(1);
    std::normal_distribution<double> normal;
    const uint64_t n = uint64_t{1} << k;
    double total = 0;
    for (uint64_t i = 0; i < n; ++i) {
        s.amplitudes[i] = {normal(gen), normal(gen)};
        total += std::norm(s.amplitudes[i]);
    }
    s.active_k = k;
    s.gamma = 1.0 / std::sqrt(total);
}

// Best of `trials` timings of `reps` runs of f, in nanoseconds per run.
template <typename F>
double best_ns(int trials, int reps, const F &f) {
    double best = 1e300;
    for (int t = 0; t < trials; ++t) {
        const auto start = Clock::now();
        for (int r = 0; r < reps; ++r) f();
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reps;
        best = std::min(best, ns);
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<uint32_t> ranks;
    for (int i = 1; i < argc; ++i) ranks.push_back(static_cast<uint32_t>(std::atoi(argv[i])));
    if (ranks.empty()) ranks = {6, 10, 16, 20, 24};

    std::vector<Build> builds;
    for (Backend b : runnable_builds(detect_cpu_features())) builds.push_back({backend_name(b), build_entry(b)});

    std::printf("OpenMP threads: %d (array loops go parallel from k = %u)\n", omp_get_max_threads(), kParallelMinRank);
    for (uint32_t k : ranks) {
        const uint64_t n = uint64_t{1} << k;
        const int reps = k <= 16 ? 200 : k <= 20 ? 10 : 2;
        const int copies = k < 16 ? 64 : 1;  // instructions per program run
        std::vector<std::complex<double>> src(n, {1.0, 2.0}), dst(n);
        // Split over the OpenMP team exactly when the kernels are, so both use the same cores.
        const bool parallel = k >= kParallelMinRank;
        const double copy_ns = best_ns(5, reps, [&] {
#pragma omp parallel if (parallel)
            for (int c = 0; c < copies; ++c) {
                const uint64_t t = omp_get_thread_num(), team = omp_get_num_threads();
                const uint64_t q = n / team, r = n % team;
                const uint64_t begin = t < r ? t * (q + 1) : r + t * q;
                const uint64_t count = t < r ? q + 1 : q;
                std::memcpy(static_cast<void *>(dst.data() + begin), src.data() + begin,
                            count * sizeof(std::complex<double>));
            }
        });
        const double copy_per_amp = copy_ns / static_cast<double>(n) / copies;
        std::printf("\nk = %u: %llu amplitudes, %.1f MiB; memory copy %.3f ns/amp (%.1f GB/s read+write)\n", k,
                    static_cast<unsigned long long>(n), n * 16.0 / (1 << 20), copy_per_amp,
                    2.0 * 16.0 / copy_per_amp);
        std::printf("%-22s", copies > 1 ? "opcode (x64)" : "opcode");
        for (const Build &b : builds) std::printf(" %10s ns/amp %7s", b.name, "copy/op");
        std::printf("\n");

        StateConfig config;
        config.peak_rank = k;
        config.num_qubits = k;
        config.num_exp_vals = 1;
        config.num_measurements = 1;
        config.seed = 1;
        SchrodingerState state(config);
        fill(state, k);
        for (const Case &c : cases(k)) {
            CompiledModule program;
            program.num_qubits = k;
            program.peak_rank = k;
            program.num_exp_vals = 1;
            program.constant_pool = pool(k);
            for (int i = 0; i < copies; ++i) {
                program.bytecode.push_back(c.ins);
                if (c.then) program.bytecode.push_back(*c.then);
            }
            program.total_meas_slots = 1;
            program.num_measurements = 1;
            std::printf("%-22s", c.name);
            for (const Build &b : builds) {
                b.run(program, state);  // warm-up
                const double ns = best_ns(5, reps, [&] { b.run(program, state); });
                const double per_amp = ns / static_cast<double>(n) / copies;
                std::printf(" %17.3f %7.2f", per_amp, copy_per_amp / per_amp);
            }
            std::printf("\n");
        }
    }
    return 0;
}
