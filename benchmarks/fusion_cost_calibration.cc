// Calibration of the bytecode fusion cost model (src/bytecode/fusion_cost.*): nanoseconds per instruction
// of every opcode the fusing passes emit or remove, at small active ranks, in each interpreter build the
// CPU supports. Each case is a short sequence that leaves the active rank unchanged (a measurement is
// paired with an expansion), repeated 64 times in one program; the figure is the best of 7 timings per
// sequence. The model's per-call and per-amplitude constants are read off these figures (see
// benchmarks/README.md, "Cost model of the fusing passes").
//
// Not part of the CMake build; after tools/dev_build.sh <name>:
//   g++ -O2 -std=c++20 -fopenmp -Isrc benchmarks/fusion_cost_calibration.cc \
//       build/<name>/libquarvo_core.a build/<name>/libquarvo_stim.a -o build/<name>/fusion_cost_calibration
//   OMP_NUM_THREADS=1 build/<name>/fusion_cost_calibration [k ...]        (default k = 2 4 6 8 10 12 14)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "svm/dispatch.h"
#include "svm/state.h"

using namespace quarvo;

namespace {

using Clock = std::chrono::steady_clock;

// One row of the table: a label and the instructions main appends kRepeats times into a single
// program, so each sequence must end at the active rank it started from.
struct Case {
    std::string name;
    std::vector<Instruction> seq;
};

// Copies of a case's sequence per program; each timing is divided by this and by the run count, so
// printed figures are per sequence, not per program.
constexpr int kRepeats = 64;

// Builds the cases for active rank k, with mid = k / 2 and top = k - 1 as axis operands; for k = 6
// that is mid 3 and top 5, and the Pauli case X(0,mid)Z(1,top) gets an x mask of 0b1001 and a z
// mask of 0b100010.
std::vector<Case> cases(uint16_t k) {
    const auto mid = static_cast<uint16_t>(k / 2), top = static_cast<uint16_t>(k - 1);
    // Cosine and sine of the same angle, so the rotation weight (wr, wi) has modulus one.
    const double wr = std::cos(0.3), wi = std::sin(0.3);
    // Both measurements act on the top axis and write classical slot 0 with no sign flag, the one
    // slot the program declares; every case using them follows with an expansion that restores
    // rank k.
    const Instruction meas_x = make_meas(Opcode::OP_MEAS_ACTIVE_INTERFERE, top, 0, false);
    const Instruction meas_z = make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, top, 0, false);
    std::vector<Case> out = {
        {"FRAME_CNOT", {make_frame_cnot(0, 1)}},
        {"ARRAY_CNOT 1,mid", {make_array_cnot(1, mid)}},
        {"ARRAY_CNOT mid,0", {make_array_cnot(mid, 0)}},
        {"ARRAY_CZ", {make_array_cz(1, mid)}},
        {"ARRAY_SWAP", {make_array_swap(1, mid)}},
        {"MULTI_CNOT 2", {make_array_multi_cnot(0, 0b110)}},
        {"MULTI_CNOT 4", {make_array_multi_cnot(0, 0b11110)}},
        {"MULTI_CZ 2", {make_array_multi_cz(0, 0b110)}},
        {"ARRAY_H", {make_array_h(mid)}},
        {"ARRAY_S", {make_array_s(mid)}},
        {"ARRAY_T mid", {make_array_t(mid)}},
        {"ARRAY_T 0", {make_array_t(0)}},
        {"ARRAY_ROT", {make_array_rot(mid, wr, wi)}},
        {"PARITY_T 0,1,3", {make_array_parity_t(0, 0b1010)}},
        {"PAULI_T X(mid)", {make_array_pauli_t(mid, uint64_t{1} << mid, 0)}},
        {"PAULI_T X(0,mid)Z(1,top)", {make_array_pauli_t(0, 1 | (uint64_t{1} << mid), 0b10 | (uint64_t{1} << top))}},
        {"ARRAY_U2", {make_array_u2(mid, 0)}},
        {"ARRAY_U4 0,1", {make_array_u4(0, 1, 0)}},
        {"ARRAY_U4 1,mid", {make_array_u4(1, mid, 0)}},
        {"MEAS_X+EXPAND", {meas_x, make_expand(top)}},
        {"SWAP+MEAS_X+EXPAND", {make_array_swap(0, top), meas_x, make_expand(top)}},
        {"SWAP_MEAS+EXPAND", {make_swap_meas_interfere(0, top, 0, false), make_expand(top)}},
        {"MEAS_Z+EXPAND", {meas_z, make_expand(top)}},
        {"MEAS_Z+EXPAND+T", {meas_z, make_expand(top), make_array_t(top)}},
        {"MEAS_Z+EXPAND_T", {meas_z, make_expand_t(top)}},
        {"MEAS_Z+EXPAND+ROT", {meas_z, make_expand(top), make_array_rot(top, wr, wi)}},
        {"MEAS_Z+EXPAND_ROT", {meas_z, make_expand_rot(top, wr, wi)}},
    };
    // With fewer than two axes only FRAME_CNOT, the first entry, is kept; for k = 1 several array
    // cases name axis 1, outside a one-axis array.
    if (k < 2) out.erase(out.begin() + 1, out.end());
    return out;
}

// Constant pool shared by all cases: index 0 of u2_matrices and u4_matrices, which the ARRAY_U2
// and ARRAY_U4 cases name by their last operand; each of the four U2 variants gets the same
// matrix, with out_bits equal to its index f.
ConstantPool pool() {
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
        // Entry i is 0.25 * (i % 3) plus 0.25i where i is a multiple of 5: i = 5 gives 0.5 +
        // 0.25i, i = 6 gives 0.
        for (int i = 0; i < 16; ++i) v.matrix[i] = std::complex<double>(0.25 * (i % 3), 0.25 * (i % 5 == 0));
        v.phase = 1;
    }
    p.u4_matrices = {u4};
    return p;
}

// Seeds the generator with 1 on every call, so each timing starts from identical amplitudes; the
// norm goes into gamma as 1 / sqrt(sum of |a|^2) rather than rescaling the 2^k amplitudes.
void fill(SchrodingerState &s, uint32_t k) {
    std::mt19937_64 gen(1);
    std::normal_distribution<double> normal;
    double total = 0;
    for (uint64_t i = 0; i < (uint64_t{1} << k); ++i) {
        s.amplitudes[i] = {normal(gen), normal(gen)};
        total += std::norm(s.amplitudes[i]);
    }
    s.active_k = k;
    s.gamma = 1.0 / std::sqrt(total);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<uint32_t> ranks;
    // Ranks come from the command line; std::atoi turns a non-numeric argument into 0.
    for (int i = 1; i < argc; ++i) ranks.push_back(static_cast<uint32_t>(std::atoi(argv[i])));
    if (ranks.empty()) ranks = {2, 4, 6, 8, 10, 12, 14};
    std::vector<std::pair<const char *, BuildEntry>> builds;
    // One column per interpreter build the detected CPU features allow; b.second is the entry that
    // runs a program on a state.
    for (Backend b : runnable_builds(detect_cpu_features())) builds.push_back({backend_name(b), build_entry(b)});
    std::printf("ns per sequence (best of 7 timings of %d repetitions)\n%-20s %3s", kRepeats, "case", "k");
    for (const auto &b : builds) std::printf(" %9s", b.first);
    std::printf("\n");
    for (uint32_t k : ranks) {
        StateConfig config;
        // State and program both declare peak rank k + 1 and at least k + 1 qubits, never fewer
        // than 8: for k = 2 that is 8 qubits, for k = 14 it is 15.
        config.peak_rank = k + 1;
        config.num_qubits = std::max<uint32_t>(k + 1, 8);
        config.num_measurements = 1;
        config.seed = 1;
        for (const Case &c : cases(static_cast<uint16_t>(k))) {
            CompiledModule program;
            program.num_qubits = config.num_qubits;
            program.peak_rank = k + 1;
            program.num_measurements = program.total_meas_slots = 1;
            program.constant_pool = pool();
            // kRepeats copies back to back: SWAP+MEAS_X+EXPAND, three instructions, becomes 192.
            for (int r = 0; r < kRepeats; ++r) program.bytecode.insert(program.bytecode.end(), c.seq.begin(), c.seq.end());
            std::printf("%-20s %3u", c.name.c_str(), k);
            for (const auto &b : builds) {
                // A fresh state per build, so one backend's runs do not leave their state for the
                // next.
                SchrodingerState state(config);
                // Starts far above any timing, so the first timing replaces it.
                double best = 1e300;
                for (int t = 0; t < 7; ++t) {
                    // Refilled before each timing only; within one timing each of the reps runs
                    // continues from the state the previous run left.
                    fill(state, k);
                    // Fewer runs as the array grows: 200 up to k = 8, 20 for k from 9 to 12, 4
                    // above; at k = 10 one timing covers 20 * 64 = 1280 sequences.
                    const int reps = k <= 8 ? 200 : k <= 12 ? 20 : 4;
                    const auto start = Clock::now();
                    for (int r = 0; r < reps; ++r) b.second(program, state);
                    // Elapsed nanoseconds over reps * kRepeats give the time per sequence; the
                    // smallest across timings is kept.
                    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                                              (reps * kRepeats));
                }
                std::printf(" %9.1f", best);
            }
            std::printf("\n");
        }
    }
    return 0;
}
