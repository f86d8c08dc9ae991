// The batched array handlers against the per-shot interpreter: every shot of a batch, with its own random
// array and frame, must end as the per-shot handler leaves the same shot, up to one complex factor per
// shot (the batched path keeps no gamma), with the same frame bits, records, draws and dust count. Each
// build's batched handlers run against the same build's per-shot interpreter.

#include "svm/batch_array_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bytecode/compiled_module.h"
#include "svm/each_build.test.h"
#include "svm/state.h"

namespace quarvo {
namespace {

using cd = std::complex<double>;

constexpr uint32_t kQubits = 12;  // axes beyond the peak rank stay dormant
constexpr uint32_t kPeak = 9;
constexpr uint32_t kSlots = 4;
constexpr uint32_t kProbes = 5;

// What a batch's owner holds: the rows and planes a BatchContext points into.
struct Batch {
    uint32_t width, words, k = 0;
    std::vector<uint64_t> frame_x, frame_z, record, live;
    std::vector<double> re, im, exp_vals, scratch;
    uint64_t dust = 0;
    Xoshiro256PlusPlus rng;

    // Room for rank `rows_rank`.
    Batch(uint32_t w, uint32_t rows_rank)
        : width(w), words(w / 64), frame_x(kQubits * words), frame_z(kQubits * words), record(kSlots * words),
          live(words), re((uint64_t{1} << rows_rank) * w), im(re.size()), exp_vals(kProbes * w),
          scratch(kBatchScratchRows * w) {}

    BatchContext context(const CompiledModule &p) {
        const ConstantPool &pool = p.constant_pool;
        BatchContext c{};
        c.program = &p;
        c.code = p.bytecode.data();
        c.num_instructions = p.bytecode.size();
        c.u2 = reinterpret_cast<const ExecU2Entry *>(pool.u2_matrices.data());
        c.u4 = reinterpret_cast<const ExecU4Variant *>(pool.u4_matrices.data());
        c.exp_val_x = pool.exp_val_masks.x_words.data();
        c.exp_val_z = pool.exp_val_masks.z_words.data();
        c.exp_val_signs = pool.exp_val_masks.signs.data();
        c.exp_val_words = pool.exp_val_masks.num_words;
        c.width = width;
        c.words = words;
        c.num_qubits = kQubits;
        c.frame_x = frame_x.data();
        c.frame_z = frame_z.data();
        c.meas_record = record.data();
        c.live = live.data();
        c.re = re.data();
        c.im = im.data();
        c.active_k = &k;
        c.peak_rank = kPeak;
        c.dust_clamps = &dust;
        c.exp_vals = exp_vals.data();
        c.scratch = scratch.data();
        c.rng = &rng;
        return c;
    }

    bool bit(const std::vector<uint64_t> &rows, uint32_t row, uint32_t s) const {
        return (rows[uint64_t{row} * words + s / 64] >> (s % 64)) & 1;
    }
    void set_bit(std::vector<uint64_t> &rows, uint32_t row, uint32_t s, bool v) {
        uint64_t &w = rows[uint64_t{row} * words + s / 64];
        w = v ? w | (uint64_t{1} << (s % 64)) : w & ~(uint64_t{1} << (s % 64));
    }
    cd amp(uint64_t i, uint32_t s) const { return {re[i * width + s], im[i * width + s]}; }
};

// Random variants for the fused gates: arbitrary matrices (the comparison needs no unitarity), phases and
// new frame bits, so a variant picked from the wrong frame bits shows in the array and in the frame.
ConstantPool fused_pool(std::mt19937_64 &gen) {
    std::normal_distribution<double> g;
    ConstantPool pool;
    FusedU2Entry e{};
    for (int f = 0; f < 4; ++f) {
        for (int i = 0; i < 4; ++i) e.matrices[f][i] = {g(gen), g(gen)};
        e.phases[f] = std::polar(1.0, g(gen));
        e.out_bits[f] = static_cast<uint8_t>(gen() & 3);
    }
    pool.u2_matrices = {e};
    FusedU4Entry u{};
    for (int f = 0; f < 16; ++f) {
        for (int i = 0; i < 16; ++i) u[f].matrix[i] = {g(gen), g(gen)};
        u[f].phase = std::polar(1.0, g(gen));
        u[f].out_bits = static_cast<uint8_t>(gen() & 15);
    }
    pool.u4_matrices = {u};
    return pool;
}

// Probes 0-3 have 0, 1, 2 and 3 Y factors (each power of i in Re(i^f S)), some negated; probe 4 has an X on
// a dormant axis (always 0).
void add_probes(ConstantPool &pool) {
    const uint64_t x[kProbes] = {0b0110, 0b011, 0b111, 0b0111, uint64_t{1} << (kQubits - 1)};
    const uint64_t z[kProbes] = {0b1001, 0b101, 0b011, 0b1111, 0};
    pool.exp_val_masks = PauliMaskArena(kQubits, kProbes);
    for (uint32_t p = 0; p < kProbes; ++p) {
        pool.exp_val_masks.x_words[p] = x[p];
        pool.exp_val_masks.z_words[p] = z[p];
        pool.exp_val_masks.signs[p] = static_cast<uint8_t>(p % 2);
    }
}

// Random frames, arrays and live mask; a few shots of a measurement case get a negligible or vanishing
// branch, so the dust rule decides them.
void fill_batch(Batch &b, uint32_t k, std::mt19937_64 &gen, const Instruction &ins) {
    const auto g = [&gen] { return static_cast<double>(gen() >> 11) * 0x1p-52 - 1.0; };  // uniform in [-1, 1)
    b.k = k;
    for (auto &w : b.frame_x) w = gen();
    for (auto &w : b.frame_z) w = gen();
    for (auto &w : b.record) w = gen();
    for (auto &w : b.live) w = gen() | gen();  // three live shots in four
    for (uint64_t i = 0; i < (uint64_t{1} << k); ++i) {
        for (uint32_t s = 0; s < b.width; ++s) {
            b.re[i * b.width + s] = g();
            b.im[i * b.width + s] = g();
        }
    }
    const bool diagonal = ins.opcode == static_cast<uint8_t>(Opcode::OP_MEAS_ACTIVE_DIAGONAL);
    const bool interfere = ins.opcode == static_cast<uint8_t>(Opcode::OP_MEAS_ACTIVE_INTERFERE);
    if ((diagonal || interfere) && k >= 1) {
        const uint64_t h = uint64_t{1} << (k - 1);
        for (uint32_t s = 0; s < b.width; s += 5) {
            // Cycle: upper half tiny (dust), exactly equal halves (one X branch empty), lower half tiny.
            for (uint64_t i = 0; i < h; ++i) {
                double *lo_r = &b.re[i * b.width + s], *lo_i = &b.im[i * b.width + s];
                double *hi_r = &b.re[(i + h) * b.width + s], *hi_i = &b.im[(i + h) * b.width + s];
                switch ((s / 5) % 3) {
                    case 0: *hi_r *= 1e-12, *hi_i *= 1e-12; break;
                    case 1: *hi_r = *lo_r, *hi_i = *lo_i; break;
                    default: *lo_r *= 1e-12, *lo_i *= 1e-12; break;
                }
            }
        }
    }
    b.rng.seed_from(gen());
    b.dust = 0;
}

// The largest distance between the batch's shot s and the per-shot array times the complex factor that
// fits best, over the largest magnitude of the batch's shot.
double relative_misfit(const Batch &b, uint32_t s, const SchrodingerState &st) {
    const uint64_t n = uint64_t{1} << st.active_k;
    cd num = 0;
    double den = 0, top = 0;
    for (uint64_t i = 0; i < n; ++i) {
        num += std::conj(st.amplitudes[i]) * b.amp(i, s);
        den += std::norm(st.amplitudes[i]);
        top = std::max(top, std::norm(b.amp(i, s)));
    }
    const cd c = den > 0 ? num / den : cd(0);
    double worst = 0;
    for (uint64_t i = 0; i < n; ++i) {
        worst = std::max(worst, std::norm(b.amp(i, s) - c * st.amplitudes[i]));
    }
    return std::sqrt(top > 0 ? worst / top : worst);
}

struct Case {
    Instruction ins;
    uint32_t min_k;  // the ranks the instruction runs at: min_k .. kPeak (expansions: below kPeak)
};

std::vector<Instruction> instructions_at(uint32_t k, std::mt19937_64 &gen) {
    std::vector<Instruction> out;
    const auto u16 = [](uint32_t a) { return static_cast<uint16_t>(a); };
    std::vector<uint32_t> axes;  // active axes: the low ones (lane axes of the per-shot kernels), middle, top
    for (uint32_t a : {0u, 1u, 2u, k / 2, k - 1}) {
        if (a < k && std::find(axes.begin(), axes.end(), a) == axes.end()) axes.push_back(a);
    }
    if (k == 0) axes.clear();
    for (uint32_t a : axes) {
        out.push_back(make_array_h(u16(a)));
        out.push_back(make_array_s(u16(a)));
        out.push_back(make_array_s_dag(u16(a)));
        out.push_back(make_array_t(u16(a)));
        out.push_back(make_array_t_dag(u16(a)));
        out.push_back(make_array_rot(u16(a), std::cos(0.3), std::sin(0.3)));
        out.push_back(make_array_u2(u16(a), 0));
        for (uint32_t b : axes) {
            if (a == b) continue;
            out.push_back(make_array_cnot(u16(a), u16(b)));
            out.push_back(make_array_cz(u16(a), u16(b)));
            out.push_back(make_array_swap(u16(a), u16(b)));
            out.push_back(make_array_u4(u16(a), u16(b), 0));
        }
        // Masks over the active axes, the target's own bit included or not.
        const uint64_t all = (uint64_t{1} << k) - 1;
        for (int r = 0; r < 3; ++r) {
            const uint64_t m = (gen() & all) | (r == 0 ? uint64_t{1} << a : 0);
            out.push_back(make_array_multi_cnot(u16(a), m));
            out.push_back(make_array_multi_cz(u16(a), m));
        }
        // Products through axis a: Z products (parity T) and Pauli products with X and Y parts (Pauli T).
        for (int r = 0; r < 3 && k >= 2; ++r) {
            const uint64_t others = (gen() & all & ~(uint64_t{1} << a)) | (uint64_t{1} << ((a + 1 + r) % k));
            if ((others & ~(uint64_t{1} << a)) == 0) continue;
            const uint64_t ox = others & ~(uint64_t{1} << a);
            out.push_back(make_array_parity_t(u16(a), ox));
            out.push_back(make_array_parity_t_dag(u16(a), ox));
            const uint64_t x = (gen() & all) | (uint64_t{1} << a), z = gen() & all;
            out.push_back(make_array_pauli_t(u16(a), x, z));
            out.push_back(make_array_pauli_t_dag(u16(a), x, z));
        }
    }
    // Dormant axes: T, rotation and U2 change only the frame (and gamma).
    out.push_back(make_array_t(u16(k + 1)));
    out.push_back(make_array_t_dag(u16(k + 2)));
    out.push_back(make_array_rot(u16(k + 1), std::cos(0.3), std::sin(0.3)));
    out.push_back(make_array_u2(u16(k + 2), 0));
    if (k < kPeak) {
        out.push_back(make_expand(u16(k)));
        out.push_back(make_expand_t(u16(k)));
        out.push_back(make_expand_t_dag(u16(k)));
        out.push_back(make_expand_rot(u16(k), std::cos(1.1), -std::sin(1.1)));
    }
    if (k >= 1) {
        for (bool sign : {false, true}) {
            out.push_back(make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, u16(k - 1), 1, sign));
            out.push_back(make_meas(Opcode::OP_MEAS_ACTIVE_INTERFERE, u16(k - 1), 2, sign));
        }
        for (uint32_t a : axes) {
            if (a != k - 1) out.push_back(make_swap_meas_interfere(u16(a), u16(k - 1), 3, a % 2 == 1));
        }
        // Z products: the pivot at the top or below it, with one or more other axes.
        for (uint32_t pivot : axes) {
            const uint64_t all = (uint64_t{1} << k) - 1, others = gen() & all & ~(uint64_t{1} << pivot);
            if (others != 0) out.push_back(make_meas_active_parity(u16(pivot), u16(k - 1), others, 0, pivot % 2 == 0));
        }
    }
    for (uint32_t p = 0; p < kProbes; ++p) {
        out.push_back(make_exp_val(p, p));
    }
    return out;
}

StateConfig config() {
    StateConfig c;
    c.peak_rank = kPeak;
    c.num_measurements = kSlots;
    c.num_qubits = kQubits;
    c.num_exp_vals = kProbes;
    c.seed = 1;
    return c;
}

// Runs `ins` on the batch with the build's batched handler and on every live shot with the per-shot
// interpreter (shot by shot in order, each starting from the generator the one before left), and
// compares them.
void check_instruction(const test_support::Build &build, BatchArrayStep step, CompiledModule &program,
                       const Instruction &ins, uint32_t k, Batch &b, Batch &before, std::mt19937_64 &gen,
                       SchrodingerState &st) {
    const uint32_t width = b.width;
    const std::string what = build.name + std::string(" ") + std::to_string(width) + " shots k=" +
                             std::to_string(k) + " opcode " + std::to_string(ins.opcode) + " axes " +
                             std::to_string(ins.axis_1) + "," + std::to_string(ins.axis_2) + " mask " +
                             std::to_string(ins.mask);
    fill_batch(b, k, gen, ins);
    before = b;
    program.bytecode.assign(1, ins);
    const BatchContext ctx = b.context(program);
    ASSERT_TRUE(step(ctx, ins)) << what;

    Xoshiro256PlusPlus chain = before.rng;
    uint64_t dust = 0;
    const int slot = opcode_info(static_cast<Opcode>(ins.opcode)).writes == RecordKind::MEASUREMENT
                         ? static_cast<int>(ins.classical_idx)
                         : -1;
    const bool exp_val = ins.opcode == static_cast<uint8_t>(Opcode::OP_EXP_VAL);
    for (uint32_t s = 0; s < width; ++s) {
        if (!before.bit(before.live, 0, s)) continue;
        for (uint32_t q = 0; q < kQubits; ++q) {
            const uint64_t bit = uint64_t{1} << (q % 64);
            st.frame_x[q / 64] = before.bit(before.frame_x, q, s) ? st.frame_x[q / 64] | bit : st.frame_x[q / 64] & ~bit;
            st.frame_z[q / 64] = before.bit(before.frame_z, q, s) ? st.frame_z[q / 64] | bit : st.frame_z[q / 64] & ~bit;
        }
        st.active_k = k;
        st.gamma = 1.0;
        for (uint64_t i = 0; i < (uint64_t{1} << k); ++i) st.amplitudes[i] = before.amp(i, s);
        st.rng = chain;
        st.dust_clamps = 0;
        build.run(program, st);
        chain = st.rng;
        dust += st.dust_clamps;

        ASSERT_EQ(b.k, st.active_k) << what;
        for (uint32_t q = 0; q < kQubits; ++q) {
            ASSERT_EQ(b.bit(b.frame_x, q, s), ((st.frame_x[q / 64] >> (q % 64)) & 1) != 0) << what << " shot " << s << " x" << q;
            ASSERT_EQ(b.bit(b.frame_z, q, s), ((st.frame_z[q / 64] >> (q % 64)) & 1) != 0) << what << " shot " << s << " z" << q;
        }
        if (slot >= 0) {
            ASSERT_EQ(b.bit(b.record, slot, s), st.meas_record[slot] != 0) << what << " shot " << s;
        }
        if (exp_val) {
            ASSERT_NEAR(b.exp_vals[ins.exp_val_idx * width + s], st.exp_vals[ins.exp_val_idx], 1e-12) << what;
        }
        ASSERT_LT(relative_misfit(b, s, st), 1e-12) << what << " shot " << s;
        if (slot >= 0) {
            // The kept branch is rescaled to a sum |v|^2 in (2^(k-2), 2^k] for the rank after the measurement.
            double norm = 0;
            for (uint64_t i = 0; i < (uint64_t{1} << b.k); ++i) norm += std::norm(b.amp(i, s));
            const double top = static_cast<double>(uint64_t{1} << b.k);
            ASSERT_GT(norm, top / 4 * (1 - 1e-12)) << what << " shot " << s;
            ASSERT_LE(norm, top * (1 + 1e-12)) << what << " shot " << s;
        }
    }
    ASSERT_TRUE(b.rng == chain) << what << ": the batch drew other than the shots in order";
    ASSERT_EQ(b.dust, dust) << what;
    // Records of other slots are left alone.
    for (uint32_t r = 0; r < kSlots; ++r) {
        if (static_cast<int>(r) == slot) continue;
        for (uint32_t w = 0; w < b.words; ++w) ASSERT_EQ(b.record[r * b.words + w], before.record[r * b.words + w]) << what;
    }
}

TEST_EACH_BUILD(batch_array_handlers, every_shot_does_what_the_per_shot_handler_does) {
    const BatchArrayStep step = batch_array_step(select_backend(build.name, detect_cpu_features()));
    ASSERT_NE(step, nullptr);
    std::mt19937_64 gen(7);
    CompiledModule program;
    program.num_qubits = kQubits;
    program.peak_rank = kPeak;
    program.total_meas_slots = kSlots;
    program.num_measurements = kSlots;
    program.num_exp_vals = kProbes;
    program.constant_pool = fused_pool(gen);
    add_probes(program.constant_pool);
    SchrodingerState st(config());
    for (uint32_t width : {64u, 256u, 512u}) {
        for (uint32_t k = 0; k <= 8; ++k) {
            // Every rank at 64 shots; the wider batches at the ranks where the per-shot kernels change shape.
            if (width > 64 && k != 0 && k != 1 && k != 2 && k != 3 && k != 5 && k != 8) continue;
            Batch b(width, k + 1), before(width, k + 1);  // reused: fresh pages per instruction cost more than the check
            for (const Instruction &ins : instructions_at(k, gen)) {
                check_instruction(build, step, program, ins, k, b, before, gen, st);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// ---- Programs run in sequence ------------------------------------------------------------------------

// The frame-only opcodes, on every shot's bits by their per-shot rules: what the batched loop's own frame
// handlers do, for the sequences below.
void frame_step(Batch &b, const Instruction &ins) {
    const uint32_t a = ins.axis_1, c = ins.axis_2;
    for (uint32_t s = 0; s < b.width; ++s) {
        bool xa = b.bit(b.frame_x, a, s), za = b.bit(b.frame_z, a, s);
        bool xc = b.bit(b.frame_x, c, s), zc = b.bit(b.frame_z, c, s);
        switch (static_cast<Opcode>(ins.opcode)) {
            case Opcode::OP_FRAME_CNOT: xc ^= xa, za ^= zc; break;
            case Opcode::OP_FRAME_CZ: zc ^= xa, za ^= xc; break;
            case Opcode::OP_FRAME_H: std::swap(xa, za); break;
            case Opcode::OP_FRAME_S: za ^= xa; break;
            default: std::swap(xa, xc), std::swap(za, zc); break;  // OP_FRAME_SWAP
        }
        b.set_bit(b.frame_x, a, s, xa);
        b.set_bit(b.frame_z, a, s, za);
        if (c != a) {
            b.set_bit(b.frame_x, c, s, xc);
            b.set_bit(b.frame_z, c, s, zc);
        }
    }
}

// A random program from k = 0: expansions up to `peak`, measurements back down, gates and frame gates in
// between, every opcode of the batched set drawn at its valid ranks.
std::vector<Instruction> random_program(std::mt19937_64 &gen, uint32_t length, uint32_t peak) {
    std::vector<Instruction> out;
    uint32_t k = 0;
    const auto pick = [&gen](uint32_t n) { return static_cast<uint32_t>(gen() % n); };
    const auto u16 = [](uint32_t a) { return static_cast<uint16_t>(a); };
    while (out.size() < length) {
        const uint32_t any = pick(kQubits), a = k > 0 ? pick(k) : 0;
        uint32_t b = k > 1 ? pick(k - 1) : 0;
        b += b >= a ? 1 : 0;
        const uint32_t choice = pick(18);
        if (choice < 3 && k < peak) {
            const Instruction e[4] = {make_expand(u16(k)), make_expand_t(u16(k)), make_expand_t_dag(u16(k)),
                                      make_expand_rot(u16(k), std::cos(0.7), std::sin(0.7))};
            out.push_back(e[pick(4)]);
            ++k;
        } else if (choice < 5 && k >= 1) {
            const uint32_t slot = pick(kSlots);
            const uint32_t m = pick(3);
            if (m == 2 && k >= 2) {
                out.push_back(make_swap_meas_interfere(u16(pick(k - 1)), u16(k - 1), slot, pick(2) == 1));
            } else {
                out.push_back(make_meas(m == 0 ? Opcode::OP_MEAS_ACTIVE_DIAGONAL : Opcode::OP_MEAS_ACTIVE_INTERFERE,
                                        u16(k - 1), slot, pick(2) == 1));
            }
            --k;
        } else if (choice < 8) {
            const Instruction f[5] = {make_frame_cnot(u16(any), u16((any + 1) % kQubits)),
                                      make_frame_cz(u16(any), u16((any + 3) % kQubits)), make_frame_h(u16(any)),
                                      make_frame_s(u16(any)), make_frame_swap(u16(any), u16((any + 5) % kQubits))};
            out.push_back(f[pick(5)]);
        } else if (choice < 11) {
            const Instruction g[4] = {make_array_t(u16(any)), make_array_t_dag(u16(any)),
                                      make_array_rot(u16(any), std::cos(0.2), -std::sin(0.2)), make_array_u2(u16(any), 0)};
            // T, rotations and U2 accept dormant axes; the others need active ones.
            if (any < k || pick(2) == 0) out.push_back(g[pick(4)]);
        } else if (choice < 14 && k >= 1) {
            const Instruction g[3] = {make_array_h(u16(a)), make_array_s(u16(a)), make_array_s_dag(u16(a))};
            out.push_back(g[pick(3)]);
        } else if (choice < 17 && k >= 2) {
            const uint64_t mask = gen() & ((uint64_t{1} << k) - 1);
            const Instruction g[6] = {make_array_cnot(u16(a), u16(b)), make_array_cz(u16(a), u16(b)),
                                      make_array_swap(u16(a), u16(b)), make_array_multi_cnot(u16(a), mask),
                                      make_array_multi_cz(u16(a), mask), make_array_u4(u16(a), u16(b), 0)};
            out.push_back(g[pick(6)]);
        } else if (choice == 17) {
            out.push_back(make_exp_val(pick(kProbes), pick(kProbes)));
        }
    }
    return out;
}

// Programs run instruction by instruction: the batch through batch_array_step (frame gates by
// frame_step), each live shot through the per-shot interpreter, the shots of an instruction in order on one
// generator as the batch draws them. Every shot's state is compared after every instruction, so the
// rescaling of measured arrays, the rank bookkeeping and the records compose over a whole run.
TEST_EACH_BUILD(batch_array_handlers, programs_match_the_per_shot_interpreter_step_by_step) {
    const BatchArrayStep step = batch_array_step(select_backend(build.name, detect_cpu_features()));
    std::mt19937_64 gen(21);
    CompiledModule program;
    program.num_qubits = kQubits;
    program.peak_rank = kPeak;
    program.total_meas_slots = kSlots;
    program.num_measurements = kSlots;
    program.num_exp_vals = kProbes;
    program.constant_pool = fused_pool(gen);
    // Unitary U2 and U4 variants, so that a long run keeps every array in range as a real program does.
    for (auto &m : program.constant_pool.u2_matrices[0].matrices) m = {0.6, cd(0, 0.8), cd(0, 0.8), 0.6};
    for (auto &v : program.constant_pool.u4_matrices[0]) {
        for (int i = 0; i < 16; ++i) v.matrix[i] = i % 5 == 0 ? cd(std::cos(0.1 * i), std::sin(0.1 * i)) : cd(0);
    }
    add_probes(program.constant_pool);
    const uint32_t width = 64;
    std::vector<SchrodingerState> shots;
    for (uint32_t s = 0; s < width; ++s) shots.emplace_back(config());
    for (uint32_t trial = 0; trial < 6; ++trial) {
        const uint32_t peak = 3 + trial % 3 * 2;  // 3, 5, 7
        const std::vector<Instruction> code = random_program(gen, 120, peak);
        Batch b(width, kPeak);
        for (auto &w : b.frame_x) w = gen();
        for (auto &w : b.frame_z) w = gen();
        b.live[0] = gen() | gen() | gen();
        for (uint32_t s = 0; s < width; ++s) b.re[s] = 1.0;  // k = 0: one amplitude
        b.rng.seed_from(trial);
        for (uint32_t s = 0; s < width; ++s) {
            SchrodingerState &st = shots[s];
            st.active_k = 0;
            st.amplitudes[0] = 1.0;
            st.gamma = 1.0;
            st.dust_clamps = 0;
            for (uint32_t q = 0; q < kQubits; ++q) {
                const uint64_t bit = uint64_t{1} << q;
                st.frame_x[0] = b.bit(b.frame_x, q, s) ? st.frame_x[0] | bit : st.frame_x[0] & ~bit;
                st.frame_z[0] = b.bit(b.frame_z, q, s) ? st.frame_z[0] | bit : st.frame_z[0] & ~bit;
                std::fill(st.meas_record.begin(), st.meas_record.end(), 0);
            }
        }
        std::fill(b.record.begin(), b.record.end(), 0);
        Xoshiro256PlusPlus chain = b.rng;
        for (size_t pc = 0; pc < code.size(); ++pc) {
            const Instruction &ins = code[pc];
            program.bytecode.assign(1, ins);
            const BatchContext ctx = b.context(program);
            if (opcode_info(static_cast<Opcode>(ins.opcode)).array == ArrayUse::NONE) {
                frame_step(b, ins);
            } else {
                ASSERT_TRUE(step(ctx, ins));
            }
            const std::string what = std::string(build.name) + " trial " + std::to_string(trial) + " pc " +
                                     std::to_string(pc) + " opcode " + std::to_string(ins.opcode);
            for (uint32_t s = 0; s < width; ++s) {
                if (!b.bit(b.live, 0, s)) continue;
                SchrodingerState &st = shots[s];
                st.rng = chain;
                build.run(program, st);
                chain = st.rng;
                ASSERT_EQ(b.k, st.active_k) << what;
                for (uint32_t q = 0; q < kQubits; ++q) {
                    ASSERT_EQ(b.bit(b.frame_x, q, s), ((st.frame_x[0] >> q) & 1) != 0) << what << " shot " << s;
                    ASSERT_EQ(b.bit(b.frame_z, q, s), ((st.frame_z[0] >> q) & 1) != 0) << what << " shot " << s;
                }
                for (uint32_t r = 0; r < kSlots; ++r) {
                    ASSERT_EQ(b.bit(b.record, r, s), st.meas_record[r] != 0) << what << " shot " << s;
                }
                ASSERT_LT(relative_misfit(b, s, st), 1e-9) << what << " shot " << s;
                // From sum 1 at k = 0, expansions doubling and measurements rescaling keep the sum within
                // (2^(k-2), 2^k] after every instruction.
                double norm = 0;
                for (uint64_t i = 0; i < (uint64_t{1} << b.k); ++i) norm += std::norm(b.amp(i, s));
                const double top = static_cast<double>(uint64_t{1} << b.k);
                ASSERT_GT(norm, top / 4 * (1 - 1e-9)) << what << " shot " << s;
                ASSERT_LE(norm, top * (1 + 1e-9)) << what << " shot " << s;
                if (ins.opcode == static_cast<uint8_t>(Opcode::OP_EXP_VAL)) {
                    ASSERT_NEAR(b.exp_vals[ins.exp_val_idx * width + s], st.exp_vals[ins.exp_val_idx], 1e-9) << what;
                }
            }
            ASSERT_TRUE(b.rng == chain) << what;
        }
    }
}

// A measured shot's frame bit is its outcome, its Z bit clear and its record the outcome XOR the sign; the
// batch draws only for live shots whose weights leave the choice open, so dead shots and decided ones
// keep the generator where it was.
TEST_EACH_BUILD(batch_array_handlers, decided_and_dead_shots_draw_nothing) {
    const BatchArrayStep step = batch_array_step(select_backend(build.name, detect_cpu_features()));
    CompiledModule program;
    program.num_qubits = kQubits;
    program.peak_rank = kPeak;
    program.total_meas_slots = kSlots;
    Batch b(128, 2);
    b.k = 2;
    for (uint32_t s = 0; s < 128; ++s) {
        // |0>|1> on axes (0, 1): the Z measurement of axis 1 is certain, outcome 1 before the frame.
        b.re[2 * 128 + s] = 2.0;
    }
    for (uint32_t s = 0; s < 128; s += 3) b.set_bit(b.frame_x, 1, s, true);
    b.live[0] = ~uint64_t{0};
    b.live[1] = 0;
    b.rng.seed_from(5);
    const Xoshiro256PlusPlus start = b.rng;
    const BatchContext ctx = b.context(program);
    ASSERT_TRUE(step(ctx, make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, 1, 0, true)));
    EXPECT_TRUE(b.rng == start);
    EXPECT_EQ(b.dust, 0u);
    EXPECT_EQ(b.k, 1u);
    for (uint32_t s = 0; s < 64; ++s) {
        const bool outcome = s % 3 != 0;  // 1, flipped by the frame's X
        EXPECT_EQ(b.bit(b.frame_x, 1, s), outcome) << s;
        EXPECT_FALSE(b.bit(b.frame_z, 1, s)) << s;
        EXPECT_EQ(b.bit(b.record, 0, s), !outcome) << s;
        EXPECT_EQ(b.amp(0, s).real(), 1.0) << s;  // the kept half, scaled by 1/2 to sum 1 (within (2^-1, 2^1])
    }
}

}  // namespace
}  // namespace quarvo
