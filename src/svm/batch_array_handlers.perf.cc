// Batched against per-shot array work: CPU nanoseconds per shot and instruction of the batched array
// handlers (svm/batch_array_handlers.inc, through batch_array_step) at batch widths 64, 256 and 512, next
// to the per-shot interpreter running the same instruction on one shot (a program of 64 copies, so the
// per-call entry is amortised and the figure includes dispatch), at active ranks 2, 4, 8 and 10 (or the
// ranks given), in every build the CPU runs. Measurement rows pair the measurement of the top axis with
// the expansion that restores k. CPU time of the process (one thread), best of five trials; the load
// average is printed with the figures, since the machine may be shared.
//
// Build with -DQUARVO_BUILD_BENCHMARKS=ON, then run build/<name>/quarvo_batch_array_bench [k ...]
// (QUARVO_BENCH_ONLY=U2 times only the rows whose names contain U2).

#include <omp.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "svm/batch_array_step.h"
#include "svm/dispatch.h"
#include "svm/state.h"

using namespace quarvo;

namespace {

double cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Best of five trials of f(), each of `reps` calls, in CPU seconds per call.
template <typename F>
double best_seconds(int reps, const F &f) {
    double best = 1e300;
    for (int trial = 0; trial < 5; ++trial) {
        const double t0 = cpu_seconds();
        for (int r = 0; r < reps; ++r) f();
        best = std::min(best, (cpu_seconds() - t0) / reps);
    }
    return best;
}

struct Case {
    const char *name;
    Instruction ins;
    std::optional<Instruction> then;  // run after the first (the expansion that restores k)
};

std::vector<Case> cases(uint32_t k) {
    const uint16_t mid = static_cast<uint16_t>(k / 2), top = static_cast<uint16_t>(k - 1);
    const double w_re = std::cos(0.3), w_im = std::sin(0.3);
    return {
        {"ARRAY_CNOT", make_array_cnot(0, mid)},
        {"ARRAY_CZ", make_array_cz(0, mid)},
        {"ARRAY_SWAP", make_array_swap(0, mid)},
        {"ARRAY_MULTI_CNOT", make_array_multi_cnot(mid, 0b1011)},
        {"ARRAY_H", make_array_h(mid)},
        {"ARRAY_S", make_array_s(mid)},
        {"ARRAY_T", make_array_t(mid)},
        {"ARRAY_ROT", make_array_rot(mid, w_re, w_im)},
        {"ARRAY_U2", make_array_u2(mid, 0)},
        {"ARRAY_U4", make_array_u4(0, mid, 0)},
        {"EXP_VAL", make_exp_val(0, 0)},
        {"MEAS_X+EXPAND_T", make_meas(Opcode::OP_MEAS_ACTIVE_INTERFERE, top, 0, false), make_expand_t(top)},
        {"MEAS_Z+EXPAND_T", make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, top, 0, false), make_expand_t(top)},
        {"SWAP_MEAS+EXPAND", make_swap_meas_interfere(0, top, 0, false), make_expand(top)},
    };
}

// Unitary fused entries (so repeated application keeps the arrays in range), every variant's frame kept.
ConstantPool bench_pool(uint32_t num_qubits) {
    ConstantPool pool;
    const double c = 1.0 / std::sqrt(2.0);
    const std::complex<double> w = std::polar(1.0, 0.4);
    FusedU2Entry e{};
    for (int f = 0; f < 4; ++f) {
        e.matrices[f] = {c, c * w, c, -c * w};
        e.phases[f] = 1.0;
        e.out_bits[f] = static_cast<uint8_t>(f);
    }
    pool.u2_matrices = {e};
    FusedU4Entry u{};
    for (int f = 0; f < 16; ++f) {
        for (int r = 0; r < 4; ++r) {
            for (int col = 0; col < 4; ++col) {
                const double sign = (__builtin_popcount(static_cast<unsigned>(r & col)) & 1) ? -0.5 : 0.5;
                u[f].matrix[4 * r + col] = sign * (f % 2 ? w : 1.0);
            }
        }
        u[f].phase = 1.0;
        u[f].out_bits = static_cast<uint8_t>(f);
    }
    pool.u4_matrices = {u};
    pool.exp_val_masks = PauliMaskArena(num_qubits, 1);
    pool.exp_val_masks.x_words[0] = 0b0011;  // X on active axes at every rank benchmarked
    pool.exp_val_masks.z_words[0] = 0b0110;
    return pool;
}

}  // namespace

int main(int argc, char **argv) {
    omp_set_num_threads(1);
    std::vector<uint32_t> ranks = {2, 4, 8, 10};
    if (argc > 1) {
        ranks.clear();
        for (int i = 1; i < argc; ++i) ranks.push_back(static_cast<uint32_t>(atoi(argv[i])));
    }
    const uint32_t widths[] = {64, 256, 512};
    const char *only = getenv("QUARVO_BENCH_ONLY");  // a part of the opcode names to time, or all
    const uint32_t num_qubits = 16;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("load average %.2f %.2f %.2f; CPU ns per shot and instruction; ratio = per-shot / batched(512)\n",
                load[0], load[1], load[2]);
    std::mt19937_64 gen(3);
    std::uniform_real_distribution<double> g(-1.0, 1.0);
    for (Backend backend : runnable_builds(detect_cpu_features())) {
        const BatchArrayStep step = batch_array_step(backend);
        const BuildEntry run = build_entry(backend);
        std::printf("\n%s\n%3s  %-18s %10s %10s %10s %10s %7s\n", backend_name(backend), "k", "opcode", "per-shot",
                    "batch64", "batch256", "batch512", "ratio");
        for (uint32_t k : ranks) {
            const uint32_t peak = k + 1;
            for (const Case &c : cases(k)) {
                if (only != nullptr && std::string(c.name).find(only) == std::string::npos) continue;
                // Per shot: 64 copies of the instruction (or of the pair) on one state.
                CompiledModule program;
                program.num_qubits = num_qubits;
                program.peak_rank = peak;
                program.total_meas_slots = 1;
                program.num_measurements = 1;
                program.num_exp_vals = 1;
                program.constant_pool = bench_pool(num_qubits);
                const int copies = c.then ? 32 : 64;
                for (int i = 0; i < copies; ++i) {
                    program.bytecode.push_back(c.ins);
                    if (c.then) program.bytecode.push_back(*c.then);
                }
                StateConfig config;
                config.peak_rank = peak;
                config.num_measurements = 1;
                config.num_qubits = num_qubits;
                config.num_exp_vals = 1;
                config.seed = 9;
                SchrodingerState st(config);
                st.active_k = k;
                for (uint64_t i = 0; i < (uint64_t{1} << k); ++i) st.amplitudes[i] = {g(gen), g(gen)};
                const int reps = std::max(4, static_cast<int>(20000 >> std::min<uint32_t>(k, 14)));
                const double per_shot = best_seconds(reps, [&] { run(program, st); }) / copies * 1e9;

                double batched[3];
                for (int wi = 0; wi < 3; ++wi) {
                    const uint32_t width = widths[wi], words = width / 64;
                    std::vector<uint64_t> fx(num_qubits * words), fz(num_qubits * words), rec(words),
                        live(words, ~uint64_t{0});
                    for (auto &x : fx) x = gen() & gen() & gen();  // sparse frames, as under light noise
                    for (auto &z : fz) z = gen() & gen() & gen();
                    std::vector<double> re((uint64_t{1} << peak) * width), im(re.size()), ev(width),
                        scratch(kBatchScratchRows * width);
                    for (uint64_t i = 0; i < (uint64_t{1} << k) * width; ++i) {
                        re[i] = g(gen);
                        im[i] = g(gen);
                    }
                    uint32_t active = k;
                    uint64_t dust = 0;
                    Xoshiro256PlusPlus rng;
                    rng.seed_from(4);
                    const ConstantPool &pool = program.constant_pool;
                    BatchContext ctx{};
                    ctx.program = &program;
                    ctx.u2 = reinterpret_cast<const ExecU2Entry *>(pool.u2_matrices.data());
                    ctx.u4 = reinterpret_cast<const ExecU4Variant *>(pool.u4_matrices.data());
                    ctx.exp_val_x = pool.exp_val_masks.x_words.data();
                    ctx.exp_val_z = pool.exp_val_masks.z_words.data();
                    ctx.exp_val_signs = pool.exp_val_masks.signs.data();
                    ctx.exp_val_words = pool.exp_val_masks.num_words;
                    ctx.width = width;
                    ctx.words = words;
                    ctx.num_qubits = num_qubits;
                    ctx.frame_x = fx.data();
                    ctx.frame_z = fz.data();
                    ctx.meas_record = rec.data();
                    ctx.live = live.data();
                    ctx.re = re.data();
                    ctx.im = im.data();
                    ctx.active_k = &active;
                    ctx.peak_rank = peak;
                    ctx.dust_clamps = &dust;
                    ctx.exp_vals = ev.data();
                    ctx.scratch = scratch.data();
                    ctx.rng = &rng;
                    const int breps = std::max(2, reps * 64 / static_cast<int>(width));
                    batched[wi] = best_seconds(breps, [&] {
                                      for (int i = 0; i < copies; ++i) {
                                          step(ctx, c.ins);
                                          if (c.then) step(ctx, *c.then);
                                      }
                                  }) /
                                  copies / width * 1e9;
                }
                std::printf("%3u  %-18s %10.2f %10.2f %10.2f %10.2f %7.1f\n", k, c.name, per_shot, batched[0],
                            batched[1], batched[2], per_shot / batched[2]);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
