// Every opcode against a dense statevector reference computed here: the VM state
// gamma * P * (phi (x) |0...0>) is expanded over all qubits, the gate's textbook matrix (or projector) is
// applied densely, and the result must equal the expansion of the state the VM leaves. Every test runs on
// every interpreter build the CPU supports (TEST_EACH_BUILD).

#include "svm/interpreter.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "hir/hir_module.h"
#include "svm/each_build.test.h"
#include "svm/noise_sites.h"
#include "svm/state.h"

using namespace quarvo;

namespace {

using cd = std::complex<double>;
using Vec = std::vector<cd>;
using M2 = std::array<cd, 4>;    // row-major 2x2
using M4 = std::array<cd, 16>;   // row-major 4x4, basis 2 * (bit of second qubit) + (bit of first)

// Tolerance on the largest elementwise gap between two dense vectors in the gate and measurement
// checks. The lane-kernel test is stricter: it compares bytes with memcmp, or uses a relative
// 1e-15 bound.
constexpr double kTol = 1e-12;
// Entry of the Hadamard matrix. The reference kernels below use it in kH and, through project_x,
// for X-basis projectors.
const double kC = 1.0 / std::sqrt(2.0);
// The imaginary unit. It builds S, S_DAG and Y, and the i^|x & z| factor that makes a Pauli
// product Hermitian in pauli_t.
const cd kI{0.0, 1.0};

using test_support::Build;

// ---- Dense reference --------------------------------------------------------------------------------

bool bit(uint64_t word, uint32_t q) { return (word >> q) & 1; }

// gamma * X^x Z^z (per qubit, X left of Z) applied to `base`.
Vec frame_apply(uint64_t x, uint64_t z, cd gamma, const Vec &base) {
    // Out starts at zero and every j goes to a distinct j ^ x, so the += is a signed permutation.
    // Example: x = 1, z = 1, j = 1 gives sign -1, so out[0] = -gamma * base[1].
    Vec out(base.size());
    for (uint64_t j = 0; j < base.size(); ++j) {
        const double sign = (std::popcount(z & j) & 1) ? -1.0 : 1.0;
        out[j ^ x] += gamma * sign * base[j];
    }
    return out;
}

// The array holds the low active_k qubits, and every dormant qubit sits in |0>. The array
// therefore fills only the first 2^k indices of the 2^n dense vector, and the rest stay zero.
Vec base_of(const SchrodingerState &s) {
    Vec base(uint64_t{1} << s.num_qubits);
    for (uint64_t j = 0; j < (uint64_t{1} << s.active_k); ++j) {
        base[j] = s.amplitudes[j];
    }
    return base;
}

// Reads only word 0 of each frame, so the dense reference covers states of at most 64 qubits. The
// vector length 2^n keeps the tests far below that.
Vec dense_of(const SchrodingerState &s) { return frame_apply(s.frame_x[0], s.frame_z[0], s.gamma, base_of(s)); }

// Visits only indices with bit q clear and writes both members of each pair (j, j | p). Row-major
// m: out0 = m[0] v0 + m[1] v1, out1 = m[2] v0 + m[3] v1.
Vec apply_1q(const Vec &v, uint32_t q, const M2 &m) {
    Vec out(v.size());
    const uint64_t p = uint64_t{1} << q;
    for (uint64_t j = 0; j < v.size(); ++j) {
        if (j & p) continue;
        out[j] = m[0] * v[j] + m[1] * v[j | p];
        out[j | p] = m[2] * v[j] + m[3] * v[j | p];
    }
    return out;
}

// The order of idx (j, j|pa, j|pb, j|pa|pb) matches the M4 basis 2 * b + a. So qa is the "first"
// qubit of the matrix, and for kCnotAB it is the control.
Vec apply_2q(const Vec &v, uint32_t qa, uint32_t qb, const M4 &m) {
    Vec out(v.size());
    const uint64_t pa = uint64_t{1} << qa, pb = uint64_t{1} << qb;
    for (uint64_t j = 0; j < v.size(); ++j) {
        if (j & (pa | pb)) continue;
        const uint64_t idx[4] = {j, j | pa, j | pb, j | pa | pb};
        for (int r = 0; r < 4; ++r) {
            cd acc = 0;
            for (int c = 0; c < 4; ++c) acc += m[4 * r + c] * v[idx[c]];
            out[idx[r]] = acc;
        }
    }
    return out;
}

// Row-major 2x2 gates, indexed [0] = (0,0), [1] = (0,1), [2] = (1,0), [3] = (1,1). phase(w) is
// diag(1, w). kT is e^{i pi/4}, the T phase that phase(kT) applies.
const M2 kH = {kC, kC, kC, -kC};
const M2 kX = {0, 1, 1, 0};
const M2 kY = {0, -kI, kI, 0};
const M2 kZ = {1, 0, 0, -1};
const M2 kS = {1, 0, 0, kI};
const M2 kSdag = {1, 0, 0, -kI};
M2 phase(cd w) { return {1, 0, 0, w}; }
const cd kT = std::polar(1.0, M_PI / 4);

// In basis 2 * b2 + b1, row 1 (first qubit set) takes column 3 and row 3 takes column 1. The
// second qubit flips exactly when the first is set.
const M4 kCnotAB = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};  // control first qubit, target second
// The -1 lies only on index 3, where both qubits are 1, so the gate is symmetric in its two
// qubits.
const M4 kCz = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1};
// Exchanges basis indices 1 and 2, the two states where the qubits differ.
const M4 kSwap = {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1};

// Row-major 2x2 product a * b. It composes a gate with a frame matrix, so U * X^x Z^z applies the
// frame first.
M2 mul(const M2 &a, const M2 &b) {
    return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
            a[2] * b[1] + a[3] * b[3]};
}

// Entry ((r2, r1), (c2, c1)) = second[r2][c2] * first[r1][c1]. With apply_2q's basis, `first` acts
// on qa and `second` on qb.
M4 kron(const M2 &second, const M2 &first) {  // basis 2 * b2 + b1
    M4 out{};
    for (int r2 = 0; r2 < 2; ++r2)
        for (int r1 = 0; r1 < 2; ++r1)
            for (int c2 = 0; c2 < 2; ++c2)
                for (int c1 = 0; c1 < 2; ++c1)
                    out[4 * (2 * r2 + r1) + (2 * c2 + c1)] = second[2 * r2 + c2] * first[2 * r1 + c1];
    return out;
}

// Row-major 4x4 product a * b. b acts first when both are applied to a vector.
M4 mul4(const M4 &a, const M4 &b) {
    M4 out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int t = 0; t < 4; ++t) out[4 * r + c] += a[4 * r + t] * b[4 * t + c];
    return out;
}

// Squared norm. After a projection it is the probability of that branch, because every reference
// state has norm 1.
double norm2(const Vec &v) {
    double n = 0;
    for (const cd &a : v) n += std::norm(a);
    return n;
}

// Assumes a.size() == b.size(). Every call compares two expansions over the same qubit count.
double max_diff(const Vec &a, const Vec &b) {
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

// Rescales a projected state by 1 / sqrt(p) to the normalised post-measurement state the VM must
// leave.
Vec scaled(const Vec &v, double s) {
    Vec out(v);
    for (cd &a : out) a *= s;
    return out;
}

// Projector onto Z_q = (-1)^r.
Vec project_z(const Vec &v, uint32_t q, bool r) {
    // r = 1 keeps the indices whose bit q is 1, the Z = -1 eigenspace. The other amplitudes are
    // zeroed, not removed, so the vector keeps its length.
    Vec out(v);
    for (uint64_t j = 0; j < v.size(); ++j)
        if (bit(j, q) != r) out[j] = 0;
    return out;
}

// Projector onto X_q = (-1)^r.
Vec project_x(const Vec &v, uint32_t q, bool r) {
    // H maps X eigenstates to Z eigenstates. Conjugating the Z projector by H therefore projects
    // onto X_q = (-1)^r.
    return apply_1q(project_z(apply_1q(v, q, kH), q, r), q, kH);
}

// ---- States -----------------------------------------------------------------------------------------

StateConfig config_for(uint32_t n, uint32_t peak, uint64_t seed) {
    // Eight measurement slots and four detectors, observables and probes. Tests that use record
    // slot 5 or exp_vals[2] rely on these counts, and program_of declares the same sizes.
    StateConfig c;
    c.peak_rank = peak;
    c.num_measurements = 8;
    c.num_qubits = n;
    c.num_detectors = 4;
    c.num_observables = 4;
    c.num_exp_vals = 4;
    c.seed = seed;
    return c;
}

// A random state: k active axes with random amplitudes (not normalised), random frame over n axes and a
// random gamma that restores |gamma|^2 * sum |v|^2 = 1.
SchrodingerState random_state(uint32_t n, uint32_t peak, uint32_t k, uint64_t seed) {
    // The generator seed is derived from `seed`, so each combo gets a reproducible but distinct
    // array, frame and phase. k must not exceed peak, the array capacity.
    SchrodingerState s(config_for(n, peak, seed));
    std::mt19937_64 gen(seed * 7919 + 17);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> angle(0, 2 * M_PI);
    s.active_k = k;
    // Sum of |v_j|^2 over the 2^k amplitudes. gamma's magnitude is set from it so that the
    // represented state has norm 1, because a Pauli frame keeps the norm.
    double total = 0;
    for (uint64_t j = 0; j < (uint64_t{1} << k); ++j) {
        s.amplitudes[j] = {normal(gen), normal(gen)};
        total += std::norm(s.amplitudes[j]);
    }
    // Shifting a 64-bit 1 by 64 is undefined, so n == 64 takes the all-ones mask directly.
    const uint64_t mask = n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
    s.frame_x[0] = gen() & mask;
    s.frame_z[0] = gen() & mask;
    s.gamma = std::polar(1.0 / std::sqrt(total), angle(gen));
    return s;
}

// Clears both frame bits of qubit q and then ORs in x and z, so a sweep can set any of the four
// (x, z) combinations whatever the random frame held.
void set_frame(SchrodingerState &s, uint32_t q, bool x, bool z) {
    s.frame_x[0] = (s.frame_x[0] & ~(uint64_t{1} << q)) | (uint64_t{x} << q);
    s.frame_z[0] = (s.frame_z[0] & ~(uint64_t{1} << q)) | (uint64_t{z} << q);
}

// An independent copy (states are move-only).
SchrodingerState clone(const SchrodingerState &s) {
    // The configuration is rebuilt from the source's own sizes, so the copy has matching record
    // and array capacities. Seed 0 does not matter, because rng is copied below.
    StateConfig c;
    c.peak_rank = s.peak_rank;
    c.num_measurements = static_cast<uint32_t>(s.meas_record.size());
    c.num_qubits = s.num_qubits;
    c.num_detectors = static_cast<uint32_t>(s.det_record.size());
    c.num_observables = static_cast<uint32_t>(s.obs_record.size());
    c.num_exp_vals = static_cast<uint32_t>(s.exp_vals.size());
    c.seed = 0;
    SchrodingerState out(c);
    // Copies the whole allocated buffer (array_size), not just the first 2^active_k amplitudes, so
    // entries above the active size match as well.
    std::copy(s.amplitudes, s.amplitudes + s.array_size, out.amplitudes);
    out.frame_x = s.frame_x;
    out.frame_z = s.frame_z;
    out.active_k = s.active_k;
    out.gamma = s.gamma;
    out.rng = s.rng;
    out.meas_record = s.meas_record;
    out.det_record = s.det_record;
    out.obs_record = s.obs_record;
    out.exp_vals = s.exp_vals;
    out.next_noise_site = s.next_noise_site;
    out.dust_clamps = s.dust_clamps;
    out.forced_fault_mode = s.forced_fault_mode;
    out.forced_noise_sites = s.forced_noise_sites;
    out.forced_readout_entries = s.forced_readout_entries;
    out.forced_outcomes = s.forced_outcomes;
    return out;
}

CompiledModule program_of(uint32_t n, uint32_t peak, std::vector<Instruction> code) {
    // Its counts match config_for, so instructions that address record slots 0 to 7, detectors,
    // observables or probes 0 to 3 stay in range. Each test fills the constant pool itself.
    CompiledModule p;
    p.num_qubits = n;
    p.peak_rank = peak;
    p.total_meas_slots = 8;
    p.num_measurements = 8;
    p.num_detectors = 4;
    p.num_observables = 4;
    p.num_exp_vals = 4;
    p.bytecode.assign(code.begin(), code.end());
    return p;
}

// ---- Fused entries built from a unitary -------------------------------------------------------------

M2 frame_matrix(bool x, bool z) { return mul(x ? kX : M2{1, 0, 0, 1}, z ? kZ : M2{1, 0, 0, 1}); }

// Variant f of U: matrix U * P_f, no phase, frame cleared. Valid on active axes only.
FusedU2Entry u2_entry_general(const M2 &u) {
    // Variant f encodes the incoming frame bits of the axis: bit 0 is x and bit 1 is z. The frame
    // Pauli is folded into the matrix (U * X^x Z^z), so the output frame is cleared and no phase
    // goes to gamma.
    FusedU2Entry e{};
    for (int f = 0; f < 4; ++f) {
        const M2 m = mul(u, frame_matrix(f & 1, f & 2));
        for (int i = 0; i < 4; ++i) e.matrices[f][i] = m[i];
        e.phases[f] = 1;
        e.out_bits[f] = 0;
    }
    return e;
}

// diag(1, w) written like OP_ARRAY_ROT: frame kept, phase w when x = 1. Valid on dormant axes too.
FusedU2Entry u2_entry_phase(cd w) {
    // diag(1, w) X = w X diag(1, conj(w)). With x set, the array therefore gets diag(1, conj w)
    // and gamma gets w, while out_bits = f keeps the frame. This needs no array axis, which is why
    // it suits dormant axes.
    FusedU2Entry e{};
    for (int f = 0; f < 4; ++f) {
        const bool x = f & 1;
        const M2 m = phase(x ? std::conj(w) : w);
        for (int i = 0; i < 4; ++i) e.matrices[f][i] = m[i];
        e.phases[f] = x ? w : cd(1);
        e.out_bits[f] = static_cast<uint8_t>(f);
    }
    return e;
}

// f's bits 0 and 1 are the first qubit's x and z, and bits 2 and 3 the second's, matching
// kron(second, first). Every variant absorbs its frame into the matrix, leaving out_bits 0 and
// phase 1.
FusedU4Entry u4_entry_general(const M4 &u) {
    FusedU4Entry e{};
    for (int f = 0; f < 16; ++f) {
        const M4 p = kron(frame_matrix(f & 4, f & 8), frame_matrix(f & 1, f & 2));
        const M4 m = mul4(u, p);
        for (int i = 0; i < 16; ++i) e[f].matrix[i] = m[i];
        e[f].phase = 1;
        e[f].out_bits = 0;
    }
    return e;
}

// e^{ig} times [[cos t, -e^{i p2} sin t], [e^{i p1} sin t, e^{i(p1+p2)} cos t]]. The columns are
// orthonormal for any angles, so the result is unitary. A fixed seed gives the same matrix every
// run.
M2 random_unitary(uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> a(0, 2 * M_PI);
    const double t = a(gen), p1 = a(gen), p2 = a(gen), g = a(gen);
    const cd e = std::polar(1.0, g);
    return {e * std::cos(t), -e * std::polar(std::sin(t), p2), e * std::polar(std::sin(t), p1),
            e * std::polar(std::cos(t), p1 + p2)};
}

// ---- Gate opcodes -----------------------------------------------------------------------------------

constexpr uint32_t kN = 5;     // qubits in the gate tests
// Three active axes leave qubits 3 and 4 dormant. That lets each gate be tried on array axes and
// on frame-only axes.
constexpr uint32_t kK = 3;     // active axes 0, 1, 2; axes 3 and 4 dormant
// Capacity 4 = kK + 1, so the EXPAND cases can activate axis 3 and end at active_k = 4.
constexpr uint32_t kPeak = 4;  // room for one expansion

using Op = std::function<Vec(const Vec &)>;

// One instruction and its dense reference. The test sweeps every frame over `axes`, runs the
// instruction, and compares the VM's expansion with the reference chosen by frame_only and
// expands.
struct GateCase {
    std::string name;
    Instruction ins;
    std::vector<uint32_t> axes;  // axes whose frame bits are swept over all combinations
    bool frame_only;             // the array is untouched: the frame is conjugated by the gate
    Op u;                        // the gate on the dense state
    Op u_dag;                    // its inverse (frame-only cases)
    bool expands = false;        // the reference applies u beneath the old frame (activation)
};

// Wraps a fixed 2x2 matrix on qubit q as a dense operation. The matrix is captured by value, so a
// case outlives the temporary it was built from.
Op one(uint32_t q, M2 m) {
    return [q, m](const Vec &v) { return apply_1q(v, q, m); };
}
Op two(uint32_t a, uint32_t b, M4 m) {
    return [a, b, m](const Vec &v) { return apply_2q(v, a, b, m); };
}
// Applies `first`, then `second`, so the combined matrix is second * first.
Op seq(Op first, Op second) {
    return [first, second](const Vec &v) { return second(first(v)); };
}
// The phase gate of the Hermitian Pauli P = i^|x & z| X^x Z^z: (1 + w) / 2 + (1 - w) / 2 P.
Op pauli_t(uint64_t x, uint64_t z, cd w) {
    // P|m> = ic * sign * |m ^ x>. The identity part (1 + w) / 2 stays on m, and the P part (1 - w)
    // / 2 goes to m ^ x. P's +1 eigenstates get 1 and its -1 eigenstates get w.
    return [x, z, w](const Vec &v) {
        const cd ic = std::pow(kI, std::popcount(x & z) % 4);
        Vec out(v.size());
        for (uint64_t m = 0; m < v.size(); ++m) {
            const double sign = (std::popcount(z & m) & 1) ? -1.0 : 1.0;  // X^x Z^z |m> = sign |m ^ x>
            out[m] += (1.0 + w) / 2.0 * v[m];
            out[m ^ x] += (1.0 - w) / 2.0 * ic * sign * v[m];
        }
        return out;
    };
}
// The phase gate of the Z product on the qubits of `mask`: w on the basis states with odd parity there.
Op parity_phase(uint64_t mask, cd w) {
    // Multiplies by w exactly the amplitudes whose bits under `mask` have odd parity. Example:
    // mask 0b101 with j = 0b001 gives odd parity, so j is multiplied by w; j = 0b101 is left
    // alone.
    return [mask, w](const Vec &v) {
        Vec out = v;
        for (uint64_t j = 0; j < v.size(); ++j) {
            if (std::popcount(j & mask) & 1) out[j] *= w;
        }
        return out;
    };
}

// A phase of 0.37 pi, not a multiple of pi/4, so ARRAY_ROT and the U2 phase entry are tested with
// a value that differs from every T and S phase.
const cd kW = std::polar(1.0, 0.37 * M_PI);
// Fixed seeds make these generic unitaries the same each run. kU4 wraps a CNOT between two layers
// of single-qubit unitaries, so it entangles the two qubits.
const M2 kU = random_unitary(11);
const M4 kU4 = mul4(kron(random_unitary(12), random_unitary(13)), mul4(kCnotAB, kron(random_unitary(14), kH)));

// The cases address u2 entries by index: 0 holds kU with frame-absorbing variants, and 1 holds
// diag(1, kW) with frame-keeping variants. u4 entry 0 holds kU4.
ConstantPool gate_pool() {
    ConstantPool pool;
    pool.u2_matrices = {u2_entry_general(kU), u2_entry_phase(kW)};
    pool.u4_matrices = {u4_entry_general(kU4)};
    return pool;
}

std::vector<GateCase> gate_cases() {
    std::vector<GateCase> c;
    // Frame-only cases conjugate the frame through the gate. The reference gate acts on the pair
    // in its own order (control 0, target 3 for the CNOT), with dormant axis 3 or 4 paired with an
    // active one.
    c.push_back({"FRAME_CNOT", make_frame_cnot(0, 3), {0, 3}, true, two(0, 3, kCnotAB), two(0, 3, kCnotAB)});
    c.push_back({"FRAME_CZ", make_frame_cz(1, 4), {1, 4}, true, two(1, 4, kCz), two(1, 4, kCz)});
    c.push_back({"FRAME_H", make_frame_h(3), {3}, true, one(3, kH), one(3, kH)});
    c.push_back({"FRAME_S", make_frame_s(4), {4}, true, one(4, kS), one(4, kSdag)});
    c.push_back({"FRAME_S_DAG", make_frame_s_dag(2), {2}, true, one(2, kSdag), one(2, kS)});
    c.push_back({"FRAME_SWAP", make_frame_swap(1, 3), {1, 3}, true, two(1, 3, kSwap), two(1, 3, kSwap)});
    // ARRAY_CNOT is tried with the control below the target and above it. The two placements can
    // take different kernel paths.
    c.push_back({"ARRAY_CNOT low->high", make_array_cnot(0, 2), {0, 2}, false, two(0, 2, kCnotAB), {}});
    c.push_back({"ARRAY_CNOT high->low", make_array_cnot(2, 1), {2, 1}, false, two(2, 1, kCnotAB), {}});
    c.push_back({"ARRAY_CZ", make_array_cz(0, 1), {0, 1}, false, two(0, 1, kCz), {}});
    c.push_back({"ARRAY_SWAP", make_array_swap(2, 0), {2, 0}, false, two(2, 0, kSwap), {}});
    // Target 1 with mask 0b101 means controls 0 and 2. The reference applies the two single CNOTs
    // in sequence, and they commute because both only flip axis 1.
    c.push_back({"ARRAY_MULTI_CNOT", make_array_multi_cnot(1, 0b101), {0, 1, 2}, false,
                 seq(two(0, 1, kCnotAB), two(2, 1, kCnotAB)), {}});
    // A mask with one control: axis 2 flips target 0, so the reference is a CNOT with control 2.
    c.push_back({"ARRAY_MULTI_CNOT single", make_array_multi_cnot(0, 0b100), {0, 2}, false, two(2, 0, kCnotAB), {}});
    // Target 2 with controls 0 and 1. The CZ pairs commute, so their order in seq does not matter.
    c.push_back({"ARRAY_MULTI_CZ", make_array_multi_cz(2, 0b011), {0, 1, 2}, false,
                 seq(two(2, 0, kCz), two(2, 1, kCz)), {}});
    c.push_back({"ARRAY_H axis 0", make_array_h(0), {0}, false, one(0, kH), {}});
    c.push_back({"ARRAY_H top axis", make_array_h(2), {2}, false, one(2, kH), {}});
    c.push_back({"ARRAY_S", make_array_s(1), {1}, false, one(1, kS), {}});
    c.push_back({"ARRAY_S_DAG", make_array_s_dag(0), {0}, false, one(0, kSdag), {}});
    c.push_back({"ARRAY_T", make_array_t(1), {1}, false, one(1, phase(kT)), {}});
    c.push_back({"ARRAY_T_DAG", make_array_t_dag(2), {2}, false, one(2, phase(std::conj(kT))), {}});
    // T on dormant axes 3 and 4, beyond active_k = 3. The array cannot hold these axes, so the
    // frame, gamma and array must still reproduce phase(kT) on the dense state.
    c.push_back({"ARRAY_T dormant", make_array_t(3), {3}, false, one(3, phase(kT)), {}});
    c.push_back({"ARRAY_T_DAG dormant", make_array_t_dag(4), {4}, false, one(4, phase(std::conj(kT))), {}});
    // Every frame over the product's axes: an odd X parity turns the direction and moves a phase to gamma.
    c.push_back({"ARRAY_PARITY_T pair", make_array_parity_t(2, 0b001), {0, 2}, false, parity_phase(0b101, kT), {}});
    c.push_back({"ARRAY_PARITY_T three", make_array_parity_t(1, 0b101), {0, 1, 2}, false,
                 parity_phase(0b111, kT), {}});
    c.push_back({"ARRAY_PARITY_T_DAG three", make_array_parity_t_dag(0, 0b110), {0, 1, 2}, false,
                 parity_phase(0b111, std::conj(kT)), {}});
    // An empty mask reduces the product to the pivot alone, a single-axis T_DAG on axis 1.
    c.push_back({"ARRAY_PARITY_T_DAG one axis", make_array_parity_t_dag(1, 0), {1}, false,
                 parity_phase(0b010, std::conj(kT)), {}});
    // Products with X parts (Y where x and z meet), every frame over their axes.
    c.push_back({"ARRAY_PAULI_T X", make_array_pauli_t(1, 0b010, 0), {1}, false, pauli_t(0b010, 0, kT), {}});
    c.push_back({"ARRAY_PAULI_T Y1 Z2", make_array_pauli_t(1, 0b010, 0b110), {1, 2}, false,
                 pauli_t(0b010, 0b110, kT), {}});
    c.push_back({"ARRAY_PAULI_T_DAG X0 Z1 X2", make_array_pauli_t_dag(2, 0b101, 0b010), {0, 1, 2}, false,
                 pauli_t(0b101, 0b010, std::conj(kT)), {}});
    c.push_back({"ARRAY_PAULI_T Y0 Y1 Y2", make_array_pauli_t(0, 0b111, 0b111), {0, 1, 2}, false,
                 pauli_t(0b111, 0b111, kT), {}});
    c.push_back({"ARRAY_PAULI_T_DAG Y0 X2", make_array_pauli_t_dag(0, 0b101, 0b001), {0, 2}, false,
                 pauli_t(0b101, 0b001, std::conj(kT)), {}});
    // ARRAY_ROT with phase kW, on active axis 0 and on dormant axis 4.
    c.push_back({"ARRAY_ROT", make_array_rot(0, kW.real(), kW.imag()), {0}, false, one(0, phase(kW)), {}});
    c.push_back({"ARRAY_ROT dormant", make_array_rot(4, kW.real(), kW.imag()), {4}, false, one(4, phase(kW)), {}});
    // The second argument selects a pool entry: 0 for the general kU and 1 for diag(1, kW). The
    // phase entry is also tried on dormant axis 3.
    c.push_back({"ARRAY_U2 general", make_array_u2(1, 0), {1}, false, one(1, kU), {}});
    c.push_back({"ARRAY_U2 phase", make_array_u2(0, 1), {0}, false, one(0, phase(kW)), {}});
    c.push_back({"ARRAY_U2 phase dormant", make_array_u2(3, 1), {3}, false, one(3, phase(kW)), {}});
    // kU4 is not symmetric in its qubits, so both axis orders must map the pool's first and second
    // qubit correctly.
    c.push_back({"ARRAY_U4 low/high", make_array_u4(0, 2, 0), {0, 2}, false, two(0, 2, kU4), {}});
    c.push_back({"ARRAY_U4 high/low", make_array_u4(2, 1, 0), {2, 1}, false, two(2, 1, kU4), {}});
    // Expansions: `u` is the gate applied after the activation.
    c.push_back({"EXPAND", make_expand(3), {3}, false, one(3, M2{1, 0, 0, 1}), {}, true});
    c.push_back({"EXPAND_T", make_expand_t(3), {3}, false, one(3, phase(kT)), {}, true});
    c.push_back({"EXPAND_T_DAG", make_expand_t_dag(3), {3}, false, one(3, phase(std::conj(kT))), {}, true});
    c.push_back({"EXPAND_ROT", make_expand_rot(3, kW.real(), kW.imag()), {3}, false, one(3, phase(kW)), {}, true});
    return c;
}

// Each gate runs as a one-instruction program on a random k = 3 state for every frame over its
// axes. The VM's expansion must then match the dense reference, keep norm 1, and set the right
// active_k.
TEST_EACH_BUILD(interpreter, gate_opcodes_match_the_dense_reference_for_every_frame) {
    const std::vector<GateCase> cases = gate_cases();
    for (const GateCase &gc : cases) {
        CompiledModule program = program_of(kN, kPeak, {gc.ins});
        program.constant_pool = gate_pool();
        // Two frame bits per swept axis, so 4^|axes| combos. Example: three axes give 64 frames.
        const uint32_t combos = 1u << (2 * gc.axes.size());
        for (uint32_t combo = 0; combo < combos; ++combo) {
            // Seed 100 + combo draws a fresh random array and gamma for each combo.
            SchrodingerState s = random_state(kN, kPeak, kK, 100 + combo);
            for (size_t i = 0; i < gc.axes.size(); ++i) {
                // Combo bits 2i and 2i + 1 give the x and z frame bits of the i-th swept axis.
                // Unswept axes keep their random frame bits.
                set_frame(s, gc.axes[i], (combo >> (2 * i)) & 1, (combo >> (2 * i + 1)) & 1);
            }
            const uint64_t fx = s.frame_x[0], fz = s.frame_z[0];
            const cd gamma = s.gamma;
            const Vec base = base_of(s);
            Vec want;
            if (gc.frame_only) {
                // The reference conjugates the frame by the gate and keeps the array: U F U†
                // applied to base.
                want = gc.u(frame_apply(fx, fz, gamma, gc.u_dag(base)));
            } else if (gc.expands) {
                // Activation acts beneath the frame (axis 3 goes from |0> to |+> in the array); the
                // fused forms then apply their phase gate to the framed state.
                want = gc.u(frame_apply(fx, fz, gamma, apply_1q(base, 3, kH)));
            } else {
                want = gc.u(frame_apply(fx, fz, gamma, base));
            }
            build.run(program, s);
            const Vec got = dense_of(s);
            ASSERT_LT(max_diff(got, want), kTol) << build.name << " " << gc.name << " frame combo " << combo;
            // gamma * v starts with norm 1, and every gate here is unitary, so any drift in the
            // norm shows a wrong amplitude or gamma.
            ASSERT_NEAR(norm2(got), 1.0, 1e-12) << build.name << " " << gc.name;
            ASSERT_EQ(s.active_k, gc.expands ? kK + 1 : kK) << gc.name;
            // A frame-only gate must leave every array amplitude bit for bit as it was.
            if (gc.frame_only) {
                for (uint64_t j = 0; j < (uint64_t{1} << kK); ++j) {
                    ASSERT_EQ(s.amplitudes[j], base[j]) << gc.name;
                }
            }
        }
    }
}


// The Pauli-product T at k = 7 on every block layout of its kernel: X part above the four lowest axes (one
// axis, or several), with axes among them (the partner block permuted), and wholly below them; random
// frames (an anticommuting one turns the direction and moves a phase to gamma).
TEST_EACH_BUILD(interpreter, pauli_product_t_matches_the_dense_reference_on_every_block_layout) {
    // n = 8 with all k = 7 array axes active, and peak = k, so the array fills its capacity.
    // Frames cover all 8 qubits.
    constexpr uint32_t n = 8, k = 7;
    struct Case {
        uint64_t x, z;
    };
    // Each case gives the x and z masks of the Pauli product, placed so that the X part falls on
    // the different block layouts of the kernel.
    const Case cases[] = {{0b0100000, 0b0001010}, {0b1010000, 0b1100001}, {0b0100010, 0b0110110},
                          {0b1001001, 0b1000001}, {0b0000101, 0b1010100}, {0b1111111, 0b0101010}};
    for (const Case &c : cases) {
        for (const bool forward : {true, false}) {
            for (uint32_t combo = 0; combo < 6; ++combo) {
                SchrodingerState s = random_state(n, k, k, 900 + combo);
                std::mt19937_64 gen(combo * 17 + c.x);
                // Masks with 0xFF so the frame stays within the 8 qubits and the dense expansion
                // is defined.
                s.frame_x[0] = gen() & 0xFF;
                s.frame_z[0] = gen() & 0xFF;
                const Vec before = dense_of(s);
                // The lowest set bit of x is passed as the instruction's axis, so it always names
                // an axis with an X part.
                const uint16_t a = static_cast<uint16_t>(std::countr_zero(c.x));
                const Instruction ins = forward ? make_array_pauli_t(a, c.x, c.z) : make_array_pauli_t_dag(a, c.x, c.z);
                build.run(program_of(n, k, {ins}), s);
                const Vec want = pauli_t(c.x, c.z, forward ? kT : std::conj(kT))(before);
                ASSERT_LT(max_diff(dense_of(s), want), kTol)
                    << build.name << " x " << c.x << " z " << c.z << (forward ? " T" : " T_DAG") << " combo " << combo;
            }
        }
    }
}

// ---- Lane kernels on every axis placement -----------------------------------------------------------
// The wide builds split the axes into lane axes (inside one vector register) and vector axes, with a
// separate code path for each placement of the axes; every placement must move exactly the amplitudes
// the index rule names, bit for bit, and the T and T_DAG kernels must turn exactly the amplitudes with the
// axis bit set.

struct PermutationCase {
    Instruction ins;
    std::function<uint64_t(uint64_t)> source;  // output index i takes the amplitude at source(i)
    std::function<bool(uint64_t)> negated;     // ... negated when this holds
    std::function<bool(uint64_t)> turned = {};  // ... or times `factor` (to rounding) when this holds
    cd factor = 1.0;
};

// Builds, for one array size k, the exact permutation, negation or phase rule each opcode must
// follow at every axis placement. An unset `turned` falls back to source and negated.
std::vector<PermutationCase> permutation_cases(uint32_t k) {
    const auto bit = [](uint64_t i, uint32_t a) { return (i >> a) & 1; };
    const auto never = [](uint64_t) { return false; };
    const auto same = [](uint64_t i) { return i; };
    std::vector<PermutationCase> out;
    for (uint32_t a = 0; a < k; ++a) {
        for (uint32_t b = 0; b < k; ++b) {
            if (a == b) continue;
            const uint16_t ua = static_cast<uint16_t>(a), ub = static_cast<uint16_t>(b);
            // CNOT a -> b: output i takes the input whose bit b is XORed with bit a of i. Example:
            // a = 0, b = 1, i = 0b01 takes source 0b11.
            out.push_back({make_array_cnot(ua, ub), [=](uint64_t i) { return i ^ (bit(i, a) << b); }, never});
            out.push_back({make_array_cz(ua, ub), same, [=](uint64_t i) { return bit(i, a) && bit(i, b); }});
            // SWAP: when bits a and b differ, both flip. Example: a = 0, b = 2, i = 0b001 takes
            // source 0b100.
            out.push_back({make_array_swap(ua, ub),
                           [=](uint64_t i) { return bit(i, a) == bit(i, b) ? i : i ^ ((uint64_t{1} << a) | (uint64_t{1} << b)); },
                           never});
        }
    }
    // Multi-target masks: every subset at small k, a spread of them otherwise; the mask may name the
    // target itself, which the kernels ignore.
    const uint64_t all = (uint64_t{1} << k) - 1;
    std::vector<uint64_t> masks;
    if (k <= 3) {
        for (uint64_t m = 0; m <= all; ++m) masks.push_back(m);
    } else {
        // For k above 3, a fixed spread of masks with single, paired, scattered and nearly full
        // control sets. & all keeps each mask within the k array axes.
        masks = {1, 2, 3, 0b101, 0b11010 & all, 0b10011 & all, all, all ^ 0b110};
    }
    for (uint32_t t = 0; t < k; ++t) {
        for (uint64_t m : masks) {
            // The target bit is dropped from the mask, so the index rule uses only the real
            // controls. This matches kernels that ignore a target named in the mask.
            const uint64_t controls = m & ~(uint64_t{1} << t);
            const auto odd = [=](uint64_t i) { return std::popcount(i & controls) % 2 == 1; };
            const uint16_t ut = static_cast<uint16_t>(t);
            out.push_back({make_array_multi_cnot(ut, m), [=](uint64_t i) { return odd(i) ? i ^ (uint64_t{1} << t) : i; }, never});
            out.push_back({make_array_multi_cz(ut, m), same, [=](uint64_t i) { return bit(i, t) && odd(i); }});
        }
    }
    // T and T_DAG with the axis' frame X bit clear (the test clears the frame): c + ic and c - ic.
    for (uint32_t a = 0; a < k; ++a) {
        const auto set = [=](uint64_t i) { return bit(i, a) != 0; };
        const uint16_t ua = static_cast<uint16_t>(a);
        out.push_back({make_array_t(ua), same, never, set, kT});
        out.push_back({make_array_t_dag(ua), same, never, set, std::conj(kT)});
    }
    // Parity T and T_DAG: the odd amplitudes over the pivot and the mask's axes, for every pivot.
    for (uint32_t a = 0; a < k; ++a) {
        for (uint64_t m : masks) {
            // The pivot is always part of the parity, even when the mask is empty or already names
            // it.
            const uint64_t axes = m | (uint64_t{1} << a);
            const auto odd = [=](uint64_t i) { return std::popcount(i & axes) % 2 == 1; };
            const uint16_t ua = static_cast<uint16_t>(a);
            out.push_back({make_array_parity_t(ua, m), same, never, odd, kT});
            out.push_back({make_array_parity_t_dag(ua, m), same, never, odd, std::conj(kT)});
        }
    }
    return out;
}

// Every axis of the array is active (n = k = peak), so each instruction stays inside the array.
// The frame's X part is cleared so that T turns exactly the amplitudes with the axis bit set.
TEST_EACH_BUILD(interpreter, lane_kernels_follow_the_index_rule_on_every_axis_placement) {
    for (uint32_t k : {2u, 3u, 5u, 7u}) {
        for (const PermutationCase &pc : permutation_cases(k)) {
            SchrodingerState s = random_state(k, k, k, 7 + k);
            s.frame_x[0] = 0;
            const std::vector<cd> before(s.amplitudes, s.amplitudes + (uint64_t{1} << k));
            build.run(program_of(k, k, {pc.ins}), s);
            ASSERT_EQ(s.active_k, k);
            // Phase-turning cases allow rounding from the complex multiply. Permutations and
            // negations must match byte for byte, because moving and negating a double is exact.
            for (uint64_t i = 0; i < before.size(); ++i) {
                if (pc.turned && pc.turned(i)) {
                    ASSERT_LT(std::abs(s.amplitudes[i] - before[i] * pc.factor), 1e-15 * (1 + std::abs(before[i])))
                        << build.name << " k=" << k << " opcode " << static_cast<int>(pc.ins.opcode) << " axis "
                        << pc.ins.axis_1 << " index " << i;
                    continue;
                }
                const cd want = pc.negated(i) ? -before[pc.source(i)] : before[pc.source(i)];
                ASSERT_EQ(std::memcmp(&s.amplitudes[i], &want, sizeof(cd)), 0)
                    << build.name << " k=" << k << " opcode " << static_cast<int>(pc.ins.opcode) << " axes "
                    << pc.ins.axis_1 << "," << pc.ins.axis_2 << " mask " << pc.ins.mask << " index " << i;
            }
        }
    }
}

// ---- Measurements -----------------------------------------------------------------------------------

enum class Basis { Z, X };

// One measurement opcode under test: which axis it reads, the active size before, its basis, and
// whether it retires an array axis and may draw.
struct MeasCase {
    std::string name;
    Opcode op;
    uint32_t axis_1, axis_2;  // axis_2 only for the swap form
    uint32_t k;               // active axes before
    Basis basis;
    bool active;  // k shrinks by one
    bool drawn;   // the outcome may come from a draw
};

// Outcome r of measuring `basis` on qubit q, and the post-measurement state the VM must leave: Z leaves
// the projection; X leaves the projection followed by H, so the axis ends in |r> beneath the frame.
Vec measured(const Vec &v, Basis basis, uint32_t q, bool r) {
    // For the X basis, the extra H leaves the measured qubit in |r> in the Z sense. The VM then
    // stores it as a dormant axis with frame x = r.
    if (basis == Basis::Z) {
        return project_z(v, q, r);
    }
    return apply_1q(project_x(v, q, r), q, kH);
}

// DORMANT_STATIC uses dormant axis 3 (k = 3), and the k = 1 DIAGONAL case measures the last array
// axis down to k = 0. The swap forms measure axis_2 after swapping it with axis_1.
std::vector<MeasCase> meas_cases() {
    std::vector<MeasCase> c = {
        {"DORMANT_STATIC", Opcode::OP_MEAS_DORMANT_STATIC, 3, 0, 3, Basis::Z, false, false},
        {"DORMANT_RANDOM", Opcode::OP_MEAS_DORMANT_RANDOM, 4, 0, 3, Basis::X, false, true},
        {"ACTIVE_DIAGONAL", Opcode::OP_MEAS_ACTIVE_DIAGONAL, 2, 0, 3, Basis::Z, true, true},
        {"ACTIVE_DIAGONAL k=1", Opcode::OP_MEAS_ACTIVE_DIAGONAL, 0, 0, 1, Basis::Z, true, true},
        {"ACTIVE_INTERFERE", Opcode::OP_MEAS_ACTIVE_INTERFERE, 2, 0, 3, Basis::X, true, true},
        {"SWAP_MEAS_INTERFERE", Opcode::OP_SWAP_MEAS_INTERFERE, 0, 2, 3, Basis::X, true, true},
        {"SWAP_MEAS_INTERFERE middle", Opcode::OP_SWAP_MEAS_INTERFERE, 1, 2, 3, Basis::X, true, true},
        {"SWAP_MEAS_INTERFERE same axis", Opcode::OP_SWAP_MEAS_INTERFERE, 2, 2, 3, Basis::X, true, true},
        {"ACTIVE_DIAGONAL k=5", Opcode::OP_MEAS_ACTIVE_DIAGONAL, 4, 0, 5, Basis::Z, true, true},
        {"ACTIVE_INTERFERE k=5", Opcode::OP_MEAS_ACTIVE_INTERFERE, 4, 0, 5, Basis::X, true, true},
    };
    // The fused swap from every axis at k = 5: lane axes and vector axes of the wide builds, with one or
    // several blocks of the fold.
    for (uint32_t a = 0; a < 4; ++a) {
        // Axis a (0 to 3) is swapped with the top axis 4 of a k = 5 array before the X
        // measurement. This covers every lower placement.
        c.push_back({"SWAP_MEAS_INTERFERE k=5 axis " + std::to_string(a), Opcode::OP_SWAP_MEAS_INTERFERE, a, 4, 5,
                     Basis::X, true, true});
    }
    return c;
}

// The swap form takes both axes. The other forms share make_meas with one axis, record slot and
// sign flag.
Instruction meas_instruction(const MeasCase &mc, bool inv, uint32_t slot) {
    if (mc.op == Opcode::OP_SWAP_MEAS_INTERFERE) {
        return make_swap_meas_interfere(static_cast<uint16_t>(mc.axis_1), static_cast<uint16_t>(mc.axis_2), slot, inv);
    }
    return make_meas(mc.op, static_cast<uint16_t>(mc.axis_1), slot, inv);
}

// For each measurement form and each sign, frame and seed combo, the test runs one instruction and
// checks the recorded outcome. It also checks the normalised projection it leaves, the dormant
// frame bits of the measured axis, and how the generator moved.
TEST_EACH_BUILD(interpreter, measurements_project_record_and_draw_as_the_reference) {
    for (const MeasCase &mc : meas_cases()) {
        const bool swap = mc.op == Opcode::OP_SWAP_MEAS_INTERFERE;
        const uint32_t measured_axis = swap ? mc.axis_2 : mc.axis_1;
        for (uint32_t combo = 0; combo < 16; ++combo) {
            const bool inv = combo & 1;
            const bool fx = combo & 2, fz = combo & 4;
            // Combo bit 3 only moves the seed: combos 8 to 15 use 300 + combo + 128. Example:
            // combo 9 uses seed 437.
            const uint64_t seed = 300 + combo + 16 * (combo & 8);
            const uint32_t peak = std::max(kPeak, mc.k);
            SchrodingerState s = random_state(kN, peak, mc.k, seed);
            // The frame is set on axis_1. For the swap form the reference applies SWAP first, so
            // these bits reach the measured axis_2.
            set_frame(s, mc.axis_1, fx, fz);
            Vec before = dense_of(s);
            if (swap) {
                before = apply_2q(before, mc.axis_1, mc.axis_2, kSwap);
            }
            // A copy of the generator, so the test can replay the draw the handler was expected to
            // make and compare where the generators end.
            Xoshiro256PlusPlus draws = s.rng;
            const uint64_t dust_before = s.dust_clamps;
            CompiledModule program = program_of(kN, peak, {meas_instruction(mc, inv, 5)});
            build.run(program, s);

            const std::string where = std::string(build.name) + " " + mc.name + " combo " + std::to_string(combo);
            // The record holds the outcome XOR the sign flag, so undoing inv gives the physical
            // eigenvalue bit r.
            const bool r = (s.meas_record[5] != 0) != inv;
            const Vec projected = measured(before, mc.basis, measured_axis, r);
            const double p = norm2(projected);
            // The recorded outcome must have had non-zero probability under the reference.
            ASSERT_GT(p, 1e-12) << where;
            ASSERT_LT(max_diff(dense_of(s), scaled(projected, 1.0 / std::sqrt(p))), kTol) << where;
            ASSERT_EQ(s.active_k, mc.active ? mc.k - 1 : mc.k) << where;
            // The measured axis is left dormant in |r>: x = r, z = 0.
            if (mc.op != Opcode::OP_MEAS_DORMANT_STATIC) {  // the static form changes nothing
                ASSERT_EQ(bit(s.frame_x[0], measured_axis), r) << where;
                ASSERT_EQ(bit(s.frame_z[0], measured_axis), false) << where;
            }
            // Random normal amplitudes give no branch within dust range, so no clamp may be
            // counted here.
            ASSERT_EQ(s.dust_clamps, dust_before) << where;
            if (mc.drawn) {
                // One draw decides: the array's branch 1 exactly when u reaches the probability of
                // branch 0, whose outcome is the frame bit that anticommutes with the measured Pauli.
                const double u = draws.uniform();
                // Branch 0 of the array is the frame bit that anticommutes with the measured
                // Pauli: x for Z, z for X. A dormant random axis has branch 0 as outcome 0.
                const bool r0 = mc.op == Opcode::OP_MEAS_DORMANT_RANDOM ? false : mc.basis == Basis::Z ? fx : fz;
                const double p0 = norm2(measured(before, mc.basis, measured_axis, r0));
                // Draws within 1e-9 of p0 are skipped, because rounding in the VM's branch weights
                // could legitimately tip them either way.
                if (std::abs(u - p0) > 1e-9) {
                    ASSERT_EQ(r, r0 != (u >= p0)) << where;
                }
                // The handler must leave the generator where one replayed uniform() leaves it.
                ASSERT_EQ(s.rng.s0, draws.s0) << where;
            } else {
                // Static forms are deterministic: the reference probability is 1 and the generator
                // is not touched.
                ASSERT_NEAR(p, 1.0, 1e-12) << where;  // deterministic
                ASSERT_EQ(s.rng.s0, draws.s0) << where;
            }
        }
    }
}

// The Z measurement of a product of active axes: the projection onto the product's eigenspace, then the
// fan onto the pivot and the swap to the top axis, which is left dormant in |r>; drawn (one draw, branch
// 0 the outcome of the frame's X parity over the product) and forced (the prescribed record, its
// probability, or the shot stopped with the state unchanged).
TEST_EACH_BUILD(interpreter, parity_measurement_projects_the_product_and_retires_the_top_axis) {
    struct Case {
        uint32_t n, k;  // qubits, active axes
        uint16_t pivot;
        uint64_t others;
    };
    // Pivots below and above the fold's 16-amplitude blocks, the top axis as pivot and in the product.
    const Case cases[] = {{5, 4, 0, 0b0110}, {5, 4, 3, 0b0101}, {5, 4, 1, 0b1000}, {5, 4, 2, 0b0001},
                          {5, 4, 0, 0b1110}, {8, 7, 4, 0b1001011}, {8, 7, 5, 0b0010110}, {8, 7, 6, 0b0110001}};
    // Keeps the amplitudes whose parity over `axes` equals r: the eigenspace of the Z product with
    // eigenvalue (-1)^r.
    const auto project = [](const Vec &v, uint64_t axes, bool r) {
        Vec out(v);
        for (uint64_t j = 0; j < v.size(); ++j) {
            if ((std::popcount(j & axes) % 2 == 1) != r) out[j] = 0;
        }
        return out;
    };
    for (const Case &c : cases) {
        const uint32_t k = c.k;
        // The measured product covers the pivot plus the axes of `others`.
        const uint64_t axes = c.others | (uint64_t{1} << c.pivot);
        const uint32_t top = k - 1;
        // What the instruction leaves beneath the frame: the fan onto the pivot, then the swap.
        const auto retired = [&](Vec v) {
            for (uint32_t q = 0; q < k; ++q) {
                if ((c.others >> q) & 1) v = apply_2q(v, q, c.pivot, kCnotAB);
            }
            return c.pivot == top ? v : apply_2q(v, c.pivot, top, kSwap);
        };
        for (uint32_t combo = 0; combo < 24; ++combo) {
            // Bit 0 is the sign flag and bit 1 the prescribed record. Combos 0 to 7 draw; combos 8
            // to 23 run the forced twin with their own seeds.
            const bool inv = combo & 1, forced_run = combo >= 8, m = combo & 2;
            SchrodingerState s = random_state(c.n, k, k, 700 + combo);
            std::mt19937_64 gen(combo * 31 + c.pivot);
            // A random frame over all n qubits, so the frame's X parity over the product varies
            // between combos.
            s.frame_x[0] = gen() & ((uint64_t{1} << c.n) - 1);
            s.frame_z[0] = gen() & ((uint64_t{1} << c.n) - 1);
            const Vec before = dense_of(s);
            const uint64_t frame_x_before = s.frame_x[0];
            const Xoshiro256PlusPlus draws = s.rng;
            Instruction ins = make_meas_active_parity(c.pivot, static_cast<uint16_t>(top), c.others, 5, inv);
            // The record array is local and is read during build.run, while it is still in scope.
            // Only slot 5 carries the prescribed bit m.
            const uint8_t outcomes[8] = {0, 0, 0, 0, 0, static_cast<uint8_t>(m), 0, 0};
            if (forced_run) {
                ins.opcode = static_cast<uint8_t>(forced_twin(ins.op()));
                s.forced_outcomes = outcomes;
                // A non-zero starting value shows that the handler adds to log_prob rather than
                // overwriting it.
                s.log_prob = -0.25;
            }
            build.run(program_of(c.n, k, {ins}), s);
            const std::string where = std::string(build.name) + " pivot " + std::to_string(c.pivot) + " others " +
                                      std::to_string(c.others) + " combo " + std::to_string(combo);
            const bool r = forced_run ? m != inv : (s.meas_record[5] != 0) != inv;
            const Vec projected = project(before, axes, r);
            const double p = norm2(projected);
            if (forced_run) {
                ASSERT_EQ(s.rng.s0, draws.s0) << where;
                // An outcome of (near) zero probability must clear forced_possible and leave the
                // represented state as it was.
                if (p < 1e-15) {
                    ASSERT_FALSE(s.forced_possible) << where;
                    ASSERT_LT(max_diff(dense_of(s), before), 1e-15) << where;
                    continue;
                }
                ASSERT_TRUE(s.forced_possible) << where;
                ASSERT_EQ(s.meas_record[5], m) << where;
                // A certain outcome must add exactly nothing. Otherwise the handler adds ln p of
                // the prescribed branch.
                ASSERT_NEAR(s.log_prob, -0.25 + (p > 1.0 - 1e-12 ? 0.0 : std::log(p)), 1e-12) << where;
            } else {
                // One draw decides: the array's branch 1 exactly when u reaches branch 0's probability.
                Xoshiro256PlusPlus d = draws;
                const double u = d.uniform();
                // Branch 0 is the outcome given by the frame's X parity over the product, the same
                // rule exec_meas_active_parity_forced uses to pick the needed branch.
                const bool r0 = std::popcount(frame_x_before & axes) % 2 == 1;
                const double p0 = norm2(project(before, axes, r0));
                if (std::abs(u - p0) > 1e-9) {
                    ASSERT_EQ(r, r0 != (u >= p0)) << where;
                }
                ASSERT_EQ(s.rng.s0, d.s0) << where;
            }
            ASSERT_GT(p, 1e-12) << where;
            ASSERT_EQ(s.active_k, k - 1) << where;
            ASSERT_LT(max_diff(dense_of(s), retired(scaled(projected, 1.0 / std::sqrt(p)))), kTol) << where;
            // The retired top axis ends dormant in |r>: frame x = r, z = 0.
            ASSERT_EQ(bit(s.frame_x[0], top), r) << where;
            ASSERT_EQ(bit(s.frame_z[0], top), false) << where;
        }
    }
}

TEST_EACH_BUILD(interpreter, identity_static_measurement_records_the_sign_alone) {
    for (int inv = 0; inv < 2; ++inv) {
        SchrodingerState s = random_state(kN, kPeak, 2, 9);
        // Every frame X bit is set on all five qubits to show that the identity form ignores the
        // frame. The record must equal the sign flag alone.
        s.frame_x[0] = 0x1F;
        Instruction ins = make_meas(Opcode::OP_MEAS_DORMANT_STATIC, 0, 1, inv);
        ins.flags |= FLAG_IDENTITY;
        const Vec before = dense_of(s);
        build.run(program_of(kN, kPeak, {ins}), s);
        EXPECT_EQ(s.meas_record[1], inv) << build.name;
        EXPECT_LT(max_diff(dense_of(s), before), kTol);
    }
}

// A k = 1 array (a, b) with the frame cleared: W0 = |a|^2, W1 = |b|^2 for the diagonal measurement.
SchrodingerState two_amplitudes(cd a, cd b, bool z = false) {
    // Two qubits with capacity 2. gamma normalises (a, b), so the branch weights are W0 = |a|^2
    // and W1 = |b|^2 relative to their sum.
    SchrodingerState s(config_for(2, 2, 77));
    s.active_k = 1;
    s.amplitudes[0] = a;
    s.amplitudes[1] = b;
    s.gamma = 1.0 / std::sqrt(std::norm(a) + std::norm(b));
    set_frame(s, 0, false, z);
    return s;
}

TEST_EACH_BUILD(interpreter, dust_rule_decides_tiny_branches_without_a_draw) {
    struct Row {
        std::string name;
        Opcode op;
        cd a, b;
        bool z;
        uint8_t record;      // with FLAG_SIGN clear
        uint64_t dust;       // dust_clamps after
    };
    // A relative weight of 1e-20 is taken to lie within the dust range that the dust_clamps
    // counter tracks.
    const double tiny = 1e-10;  // weight 1e-20 of the total
    // Expected outcomes: an exactly zero branch decides without being counted, while a non-zero
    // branch in the dust range is counted in dust_clamps. Nearly plus gives a minus-branch weight
    // of |a - b|^2 / |a + b|^2 = 4e-20 / 4 = 1e-20, so it is counted.
    const Row rows[] = {
        {"diagonal upper dust", Opcode::OP_MEAS_ACTIVE_DIAGONAL, 1.0, tiny, false, 0, 1},
        {"diagonal upper zero", Opcode::OP_MEAS_ACTIVE_DIAGONAL, 1.0, 0.0, false, 0, 0},
        {"diagonal lower dust", Opcode::OP_MEAS_ACTIVE_DIAGONAL, tiny, 1.0, false, 1, 1},
        {"diagonal lower zero", Opcode::OP_MEAS_ACTIVE_DIAGONAL, 0.0, 1.0, false, 1, 0},
        {"interfere plus state", Opcode::OP_MEAS_ACTIVE_INTERFERE, 1.0, 1.0, false, 0, 0},
        {"interfere plus state under Z", Opcode::OP_MEAS_ACTIVE_INTERFERE, 1.0, 1.0, true, 1, 0},
        {"interfere minus state", Opcode::OP_MEAS_ACTIVE_INTERFERE, 1.0, -1.0, false, 1, 0},
        {"interfere nearly plus", Opcode::OP_MEAS_ACTIVE_INTERFERE, 1.0, 1.0 + 2 * tiny, false, 0, 1},
    };
    for (const Row &row : rows) {
        SchrodingerState s = two_amplitudes(row.a, row.b, row.z);
        const Xoshiro256PlusPlus rng = s.rng;
        build.run(program_of(2, 2, {make_meas(row.op, 0, 0, false)}), s);
        EXPECT_EQ(s.meas_record[0], row.record) << build.name << " " << row.name;
        EXPECT_EQ(s.dust_clamps, row.dust) << build.name << " " << row.name;
        // Two words of the generator state are compared, so the deterministic branches must make
        // no draw at all.
        EXPECT_EQ(s.rng.s0, rng.s0) << build.name << " " << row.name;  // no draw
        EXPECT_EQ(s.rng.s3, rng.s3);
        EXPECT_EQ(s.active_k, 0u);
        // At k = 0 one amplitude remains, and gamma times it must still have magnitude 1 after the
        // branch renormalises.
        EXPECT_NEAR(std::norm(s.gamma * s.amplitudes[0]), 1.0, 1e-12) << row.name;
    }
}

// ---- Forced measurements ----------------------------------------------------------------------------

Instruction forced(Instruction ins) {
    ins.opcode = static_cast<uint8_t>(ins.opcode + 5);  // each measurement's forced twin is 5 above it
    return ins;
}

// Each forced form, for every sign, frame and prescribed record, must do one of two things. Either
// the outcome is possible, and it records m, leaves the projection and adds ln p. Or the outcome
// is impossible, and it stops the shot with everything as it was.
TEST_EACH_BUILD(interpreter, forced_measurements_follow_the_prescribed_record_and_its_probability) {
    for (const MeasCase &mc : meas_cases()) {
        const bool swap = mc.op == Opcode::OP_SWAP_MEAS_INTERFERE;
        const uint32_t measured_axis = swap ? mc.axis_2 : mc.axis_1;
        for (uint32_t combo = 0; combo < 16; ++combo) {
            const bool inv = combo & 1, fx = combo & 2, fz = combo & 4, m = combo & 8;
            const uint32_t peak = std::max(kPeak, mc.k);
            SchrodingerState s = random_state(kN, peak, mc.k, 500 + combo);
            set_frame(s, mc.axis_1, fx, fz);
            Vec before = dense_of(s);
            if (swap) {
                before = apply_2q(before, mc.axis_1, mc.axis_2, kSwap);
            }
            // Only slot 5 carries a prescribed bit, and the instruction below records into slot 5.
            const uint8_t outcomes[8] = {0, 0, 0, 0, 0, static_cast<uint8_t>(m), 0, 0};
            s.forced_outcomes = outcomes;
            s.log_prob = -0.25;
            const Xoshiro256PlusPlus rng = s.rng;
            const Vec state_before = dense_of(s);
            // The observable on slot 5 after the measurement shows whether the shot went on:
            // obs_record[0] becomes m only if the run continued.
            CompiledModule program =
                program_of(kN, peak, {forced(meas_instruction(mc, inv, 5)), make_observable(0, 0)});
            program.constant_pool.observable_targets = {{5}};
            build.run(program, s);

            const std::string where = std::string(build.name) + " " + mc.name + " combo " + std::to_string(combo);
            const bool r = m != inv;
            const Vec projected = measured(before, mc.basis, measured_axis, r);
            const double p = norm2(projected);
            ASSERT_EQ(s.rng.s0, rng.s0) << where;  // forced handlers never draw
            if (p < 1e-15) {
                // Impossible outcome: the shot stops and the state is as it was.
                ASSERT_FALSE(s.forced_possible) << where;
                ASSERT_EQ(s.obs_record[0], 0) << where;
                ASSERT_LT(max_diff(dense_of(s), state_before), 1e-15) << where;
                // Bit-exact: an impossible outcome must not add anything to log_prob before it
                // fails.
                ASSERT_EQ(s.log_prob, -0.25) << where;
                continue;
            }
            ASSERT_TRUE(s.forced_possible) << where;
            ASSERT_EQ(s.meas_record[5], m) << where;
            ASSERT_EQ(s.obs_record[0], m) << where;  // the shot went on
            ASSERT_LT(max_diff(dense_of(s), scaled(projected, 1.0 / std::sqrt(p))), kTol) << where;
            // The dormant random form always adds -ln 2, because exec_meas_dormant_random_forced
            // subtracts kLn2 without computing a weight. An outcome with probability 1 adds 0, and
            // others add ln p.
            const double expected_log = mc.op == Opcode::OP_MEAS_DORMANT_RANDOM ? -std::log(2.0)
                                        : p > 1.0 - 1e-12                     ? 0.0
                                                                              : std::log(p);
            ASSERT_NEAR(s.log_prob, -0.25 + expected_log, 1e-12) << where;
        }
    }
}

TEST_EACH_BUILD(interpreter, forced_identity_measurement_fails_unless_the_record_is_the_sign) {
    for (int combo = 0; combo < 4; ++combo) {
        const bool inv = combo & 1, m = combo & 2;
        // A k = 1 random state. The identity form never reads the array.
        SchrodingerState s = random_state(kN, kPeak, 1, 3);
        const uint8_t outcomes[8] = {static_cast<uint8_t>(m)};
        s.forced_outcomes = outcomes;
        Instruction ins = make_meas(Opcode::OP_MEAS_DORMANT_STATIC, 0, 0, inv);
        ins.flags |= FLAG_IDENTITY;
        build.run(program_of(kN, kPeak, {forced(ins)}), s);
        // exec_meas_dormant_static_identity_forced succeeds only when the forced record equals the
        // sign flag. It writes the record only then, so on failure slot 0 keeps its 0.
        EXPECT_EQ(s.forced_possible, m == inv) << build.name << combo;
        EXPECT_EQ(s.meas_record[0], m == inv ? m : 0) << build.name << combo;
    }
}

TEST_EACH_BUILD(interpreter, forced_diagonal_of_a_dust_branch_fails_and_counts_the_dust) {
    // W1 is 1e-20 of the total, so dust_branch clamps the diagonal measurement to branch 0. With
    // the frame cleared, a prescribed 1 needs branch 1.
    SchrodingerState s = two_amplitudes(1.0, 1e-10);
    const uint8_t outcomes[8] = {1};
    s.forced_outcomes = outcomes;
    build.run(program_of(2, 2, {forced(make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, 0, 0, false))}), s);
    EXPECT_FALSE(s.forced_possible);
    // forced_branch calls dust_branch before it compares the branches, so the clamp is counted
    // even though the shot then fails.
    EXPECT_EQ(s.dust_clamps, 1u);
    EXPECT_EQ(s.active_k, 1u);
    // Failure leaves log_prob and active_k unchanged.
    EXPECT_EQ(s.log_prob, 0.0);
}

// ---- Feedback, noise and classical records ----------------------------------------------------------

// (-1)^sign X^x Z^z over the qubits, X left of Z on each.
Vec apply_pauli(const Vec &v, uint64_t x, uint64_t z, bool sign, uint32_t n) {
    // Z is applied before X on each qubit, so X stands left of Z, the same order frame_apply uses
    // for the frame.
    Vec out = v;
    for (uint32_t q = 0; q < n; ++q) {
        if (bit(z, q)) out = apply_1q(out, q, kZ);
        if (bit(x, q)) out = apply_1q(out, q, kX);
    }
    return sign ? scaled(out, -1.0) : out;
}

void set_mask(PauliMaskArena &arena, uint64_t slot, uint64_t x, uint64_t z, bool sign) {
    arena.x_words[slot] = x;
    arena.z_words[slot] = z;
    arena.signs[slot] = sign;
}

TEST_EACH_BUILD(interpreter, apply_pauli_multiplies_the_state_when_the_condition_is_set) {
    struct Row {
        uint64_t x, z;
        bool sign;
        uint8_t condition;
    };
    // The rows are a Y-containing product, a signed product, one with the condition slot 0 (state
    // must stay unchanged), and a bare -1 (global sign only).
    const Row rows[] = {{0b00101, 0b00110, false, 1}, {0b11000, 0b10001, true, 1}, {0b01010, 0, true, 0},
                        {0, 0, true, 1}};
    for (const Row &row : rows) {
        SchrodingerState s = random_state(kN, kPeak, kK, 21);
        s.meas_record[3] = row.condition;
        CompiledModule program = program_of(kN, kPeak, {make_apply_pauli(0, 3)});
        // The mask arena is sized for kN qubits and one slot. make_apply_pauli(0, 3) reads mask 0
        // under record slot 3.
        program.constant_pool.cp_masks = PauliMaskArena(kN, 1);
        set_mask(program.constant_pool.cp_masks, 0, row.x, row.z, row.sign);
        const Vec before = dense_of(s);
        build.run(program, s);
        const Vec want = row.condition ? apply_pauli(before, row.x, row.z, row.sign, kN) : before;
        EXPECT_LT(max_diff(dense_of(s), want), kTol) << build.name;
    }
}

// Sites: 0 {X0 0.3, Z1 0.2}, 1 {} (p = 0), 2 {Y2 0.5}, 3 {X1 0.25, X0 0.25}.
CompiledModule noise_program(std::vector<Instruction> code) {
    CompiledModule p = program_of(kN, kPeak, std::move(code));
    ConstantPool &pool = p.constant_pool;
    // Mask 2 has x and z set on qubit 2, a Y. Masks 3 and 4 are the two X channels of site 3.
    pool.noise_masks = PauliMaskArena(kN, 5);
    set_mask(pool.noise_masks, 0, 0b001, 0, false);
    set_mask(pool.noise_masks, 1, 0, 0b010, false);
    set_mask(pool.noise_masks, 2, 0b100, 0b100, false);
    set_mask(pool.noise_masks, 3, 0b010, 0, false);
    set_mask(pool.noise_masks, 4, 0b001, 0, false);
    pool.noise_sites.resize(4);
    pool.noise_sites[0].channels = {{0, 0.3}, {1, 0.2}};
    pool.noise_sites[2].channels = {{2, 0.5}};
    pool.noise_sites[3].channels = {{3, 0.25}, {4, 0.25}};
    // Running hazard H: site 0 (total 0.5) gives ln 2, about 0.693. Site 1 (p = 0) repeats it.
    // Sites 2 and 3 bring it to about 1.386 and 2.079. The min keeps log1p finite if a site's
    // total reached 1.
    double h = 0;
    for (const NoiseSite &site : pool.noise_sites) {
        double total = 0;
        for (const NoiseChannel &c : site.channels) total += c.prob;
        h += -std::log1p(-std::min(total, 0.9999999999999999));
        pool.noise_hazards.push_back(h);
    }
    // Readout entries by record slot: slot 2 with probability 0, slot 3 with 1, slot 4 with 0.5.
    pool.readout_noise = {{2, 0.0}, {3, 1.0}, {4, 0.5}};
    return p;
}

// The frame and next site expected after site `site` fires with the given two draws (channel, gap).
struct Firing {
    // Frame bits the firing XORs in, and the site index the gap draw lands on.
    uint64_t x, z;
    uint32_t next;
};

// Picks the first channel whose running sum exceeds u_channel * total. The next site is the first
// whose hazard exceeds H[site] - ln(1 - u_gap). Example: site 0 with u_gap = 0.3 gives target
// 1.050, so next is site 2. If no hazard passes the target, next ends at hazards.size().
Firing expected_firing(const CompiledModule &p, uint32_t site, double u_channel, double u_gap, bool last) {
    const ConstantPool &pool = p.constant_pool;
    // With `last` set, no gap is drawn and next stays kNoNoiseSite.
    Firing f{0, 0, kNoNoiseSite};
    double total = 0;
    for (const NoiseChannel &c : pool.noise_sites[site].channels) total += c.prob;
    double running = 0;
    for (const NoiseChannel &c : pool.noise_sites[site].channels) {
        running += c.prob;
        // A site with equal hazard can never be next, because the comparison is <= target and
        // target >= H[site]. That is how site 1, with p = 0, is always stepped over.
        if (running > u_channel * total) {
            f.x = pool.noise_masks.x_words[c.channel_mask_idx];
            f.z = pool.noise_masks.z_words[c.channel_mask_idx];
            break;
        }
    }
    if (!last) {
        const double target = pool.noise_hazards[site] - std::log(1.0 - u_gap);
        f.next = 0;
        while (f.next < pool.noise_hazards.size() && pool.noise_hazards[f.next] <= target) ++f.next;
    }
    return f;
}

TEST_EACH_BUILD(interpreter, noise_fires_only_at_the_drawn_site_with_channel_then_gap_draw) {
    struct Row {
        std::string name;
        std::vector<Instruction> code;
        // Sites before next_noise_site are skipped. Only a site equal to it can fire.
        uint32_t start;      // next_noise_site before
        int fired_site;      // -1: nothing fires
        int draws;           // generator calls expected
    };
    const Row rows[] = {
        {"single site fires", {make_noise(0)}, 0, 0, 2},
        {"single site skipped", {make_noise(0)}, 2, -1, 0},
        {"block reaches site 2", {make_noise_block(1, 2)}, 2, 2, 2},
        {"block wholly before", {make_noise_block(0, 2)}, 2, -1, 0},
        {"block wholly after", {make_noise_block(3, 1)}, 2, -1, 0},
        {"last site: no gap draw", {make_noise(3)}, 3, 3, 1},
        {"no site left", {make_noise_block(0, 4)}, kNoNoiseSite, -1, 0},
    };
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        for (const Row &row : rows) {
            const CompiledModule p = noise_program(row.code);
            SchrodingerState s = random_state(kN, kPeak, 0, seed);
            // The frame starts empty, so the frame after the run is exactly the XOR of the fired
            // channel masks.
            s.frame_x[0] = s.frame_z[0] = 0;
            s.next_noise_site = row.start;
            Xoshiro256PlusPlus draws = s.rng;
            build.run(p, s);
            const std::string where = std::string(build.name) + " " + row.name + " seed " + std::to_string(seed);
            if (row.fired_site < 0) {
                EXPECT_EQ(s.frame_x[0] | s.frame_z[0], 0u) << where;
                EXPECT_EQ(s.next_noise_site, row.start) << where;
            } else {
                const double u1 = draws.uniform();
                const double u2 = row.draws == 2 ? draws.uniform() : 0.0;
                // The first firing uses one channel draw and, unless the site is the last, one gap
                // draw.
                Firing f = expected_firing(p, row.fired_site, u1, u2, row.draws == 1);
                // A block keeps firing while the next site stays inside it.
                const uint64_t block_end = row.code[0].opcode == static_cast<uint8_t>(Opcode::OP_NOISE_BLOCK)
                                               ? uint64_t{row.code[0].start_site} + row.code[0].count
                                               : 0;
                while (f.next < block_end) {
                    const double v1 = draws.uniform();
                    // The final site draws no gap, so the replay skips the second uniform() there.
                    const bool last = f.next + 1 >= p.constant_pool.noise_hazards.size();
                    const double v2 = last ? 0.0 : draws.uniform();
                    const Firing g = expected_firing(p, f.next, v1, v2, last);
                    f = {f.x ^ g.x, f.z ^ g.z, g.next};
                }
                EXPECT_EQ(s.frame_x[0], f.x) << where;
                EXPECT_EQ(s.frame_z[0], f.z) << where;
                EXPECT_EQ(s.next_noise_site, f.next) << where;
                EXPECT_GT(s.next_noise_site, static_cast<uint32_t>(row.fired_site)) << where;
                EXPECT_NE(s.next_noise_site, 1u) << where;  // zero-probability site never chosen
            }
            // The replay must consume exactly as many draws as the VM: one per channel choice plus
            // one per gap.
            EXPECT_EQ(s.rng.s0, draws.s0) << where;
            EXPECT_EQ(s.rng.s2, draws.s2) << where;
        }
    }
}

TEST_EACH_BUILD(interpreter, k_fault_mode_fires_the_listed_sites_and_readouts_without_gap_draws) {
    CompiledModule p = noise_program({make_noise_block(0, 4), make_readout_noise(0), make_readout_noise(1),
                                      make_readout_noise(2)});
    SchrodingerState s = random_state(kN, kPeak, 0, 8);
    s.frame_x[0] = s.frame_z[0] = 0;
    s.forced_fault_mode = true;
    // In this mode the next sites come from the list through forced_noise_cursor rather than from
    // gap draws. The readout list names the entries that flip.
    s.forced_noise_sites = {2, 3};
    s.forced_readout_entries = {0, 2};
    s.next_noise_site = 0;
    s.forced_noise_cursor = 0;
    s.meas_record = {0, 0, 0, 0, 0, 0, 0, 0};
    Xoshiro256PlusPlus draws = s.rng;
    build.run(p, s);
    // Sites 0, 2 and 3 fire (0 from next_noise_site, then the list), one channel draw each.
    uint64_t x = 0, z = 0;
    for (uint32_t site : {0u, 2u, 3u}) {
        // Each listed site costs one channel draw and no gap draw, hence last = true in the
        // replay.
        const Firing f = expected_firing(p, site, draws.uniform(), 0.0, true);
        x ^= f.x;
        z ^= f.z;
    }
    EXPECT_EQ(s.frame_x[0], x) << build.name;
    EXPECT_EQ(s.frame_z[0], z) << build.name;
    // Once the list is used up, no site remains, and the cursor ends past both entries.
    EXPECT_EQ(s.next_noise_site, kNoNoiseSite);
    EXPECT_EQ(s.forced_noise_cursor, 2u);
    // Readout entries 0 and 2 flip slots 2 and 4 whatever their probability; entry 1 does not.
    EXPECT_EQ(s.meas_record[2], 1);
    // Entry 1 has probability 1 but is not listed, so in this mode its slot stays 0.
    EXPECT_EQ(s.meas_record[3], 0);
    EXPECT_EQ(s.meas_record[4], 1);
    EXPECT_EQ(s.forced_readout_cursor, 2u);
    EXPECT_EQ(s.rng.s0, draws.s0) << build.name;
}

TEST_EACH_BUILD(interpreter, readout_noise_draws_once_per_entry) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        CompiledModule p = noise_program({make_readout_noise(0), make_readout_noise(1), make_readout_noise(2)});
        SchrodingerState s = random_state(kN, kPeak, 0, seed);
        s.meas_record = {0, 0, 1, 1, 1, 0, 0, 0};
        Xoshiro256PlusPlus draws = s.rng;
        build.run(p, s);
        // Entries 0 and 1 still consume a draw each, although their probabilities 0 and 1 decide
        // them. Only the third draw matters.
        draws.uniform();
        draws.uniform();
        const bool third = draws.uniform() < 0.5;
        EXPECT_EQ(s.meas_record[2], 1);      // p = 0 never flips
        EXPECT_EQ(s.meas_record[3], 0);      // p = 1 always flips
        // Entry 2 (p = 0.5) flips slot 4 from 1 to 0 exactly when its draw falls below 0.5.
        EXPECT_EQ(s.meas_record[4], third ? 0 : 1);
        EXPECT_EQ(s.rng.s0, draws.s0);
    }
}

TEST_EACH_BUILD(interpreter, detectors_observables_and_postselection) {
    struct Row {
        std::string name;
        std::vector<Instruction> code;
        std::vector<uint8_t> det, obs;
        bool discarded;
    };
    // Records: slots 0..3 = 1, 0, 1, 1. Lists: detector {0, 2} parity 0, {1, 2} parity 1, {} 0;
    // observable {0}, {0, 2, 3}.
    const Row rows[] = {
        {"detectors", {make_detector(0, 0, ExpectedParity::Zero), make_detector(1, 1, ExpectedParity::Zero),
                       make_detector(0, 2, ExpectedParity::One), make_detector(2, 3, ExpectedParity::One)},
         {0, 1, 1, 1}, {0, 0, 0, 0}, false},
        {"observables accumulate", {make_observable(0, 1), make_observable(1, 1), make_observable(0, 2)},
         {1, 1, 1, 1}, {0, 0, 1, 0}, false},
        {"postselect passes", {make_postselect(0, 0, ExpectedParity::Zero), make_observable(0, 0)},
         {0, 1, 1, 1}, {1, 0, 0, 0}, false},
        {"postselect fails and stops", {make_detector(1, 1, ExpectedParity::Zero),
                                        make_postselect(1, 0, ExpectedParity::Zero), make_observable(0, 0)},
         {0, 1, 1, 1}, {0, 0, 0, 0}, true},
        {"postselect expecting one", {make_postselect(1, 2, ExpectedParity::One), make_observable(0, 3)},
         {1, 1, 0, 1}, {0, 0, 0, 1}, false},
    };
    for (const Row &row : rows) {
        CompiledModule p = program_of(kN, kPeak, row.code);
        p.constant_pool.detector_targets = {{0, 2}, {1, 2}, {}};
        p.constant_pool.observable_targets = {{0}, {0, 2, 3}};
        SchrodingerState s = random_state(kN, kPeak, 0, 4);
        s.meas_record = {1, 0, 1, 1, 0, 0, 0, 0};
        // All detector slots start at 1, so any detector slot left at 1 in the expected rows was
        // never written.
        s.det_record = {1, 1, 1, 1};  // slots nothing writes keep their 1
        build.run(p, s);
        EXPECT_EQ(s.det_record, row.det) << build.name << " " << row.name;
        EXPECT_EQ(s.obs_record, row.obs) << build.name << " " << row.name;
        EXPECT_EQ(s.discarded, row.discarded) << build.name << " " << row.name;
    }
}

// ---- Expectation values -----------------------------------------------------------------------------

TEST_EACH_BUILD(interpreter, exp_val_matches_the_dense_expectation) {
    struct Row {
        std::string name;
        uint64_t x, z;
        bool sign;
    };
    // Products on active axes, on dormant axes (3, 4) and mixed, with signs and the identity. X on
    // a dormant axis must give exactly 0.
    const Row rows[] = {
        {"Z0", 0, 0b00001, false},       {"X1", 0b00010, 0, false},     {"Y2", 0b00100, 0b00100, false},
        {"-X0 Z1 Y2", 0b00101, 0b00110, true}, {"Z3 dormant", 0, 0b01000, false},
        {"X0 Z3 Z4", 0b00001, 0b11000, false}, {"Y0 Y1 Y2", 0b00111, 0b00111, false},
        {"X3 dormant", 0b01000, 0, false},     {"Y4 dormant", 0b10000, 0b10000, false},
        {"identity", 0, 0, false},             {"-identity", 0, 0, true},
    };
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        for (const Row &row : rows) {
            SchrodingerState s = random_state(kN, kPeak, kK, 40 + seed);
            CompiledModule p = program_of(kN, kPeak, {make_exp_val(0, 2)});
            p.constant_pool.exp_val_masks = PauliMaskArena(kN, 1);
            set_mask(p.constant_pool.exp_val_masks, 0, row.x, row.z, row.sign);
            const Vec psi = dense_of(s);
            // <psi| O |psi> with the Hermitian Paulis (Y for x = z = 1).
            Vec o = psi;
            for (uint32_t q = 0; q < kN; ++q) {
                // x and z both set give Y, the Hermitian Pauli. This matches pauli_t's i^|x & z|
                // convention, so the expectation is real.
                if (bit(row.x, q) && bit(row.z, q)) o = apply_1q(o, q, kY);
                else if (bit(row.x, q)) o = apply_1q(o, q, kX);
                else if (bit(row.z, q)) o = apply_1q(o, q, kZ);
            }
            cd value = 0;
            for (size_t j = 0; j < psi.size(); ++j) value += std::conj(psi[j]) * o[j];
            // The division by norm2 guards the reference against a state that is not quite
            // normalised. For random_state it is 1 to rounding.
            const double want = (row.sign ? -1.0 : 1.0) * value.real() / norm2(psi);
            build.run(p, s);
            EXPECT_NEAR(s.exp_vals[2], want, 1e-12) << build.name << " " << row.name;
            if (bit(row.x, 3) || bit(row.x, 4)) {
                EXPECT_EQ(s.exp_vals[2], 0.0) << row.name;  // exactly 0 with X on a dormant axis
            }
            if (row.x == 0 && row.z == 0) {
                // The identity gives exactly ±1, with no rounding from summing the array.
                EXPECT_EQ(s.exp_vals[2], row.sign ? -1.0 : 1.0) << row.name;
            }
            // A probe only reads, so the dense state must be unchanged to 1e-15.
            EXPECT_LT(max_diff(dense_of(s), psi), 1e-15);  // read-only
        }
    }
}


// ---- Expansion edge cases ---------------------------------------------------------------------------

TEST_EACH_BUILD(interpreter, expansion_from_rank_zero_and_magnitude_rebalancing) {
    const double s_down = 0.7071067811865475;  // the activation factor, one ulp below 1/sqrt(2)
    // From k = 0: (a) becomes (a, a), gamma becomes gamma * s.
    SchrodingerState s = random_state(2, 2, 0, 1);
    s.frame_x[0] = s.frame_z[0] = 0;
    s.amplitudes[0] = {0.6, -0.8};
    s.gamma = {1.0, 0.0};
    build.run(program_of(2, 2, {make_expand(0)}), s);
    EXPECT_EQ(s.amplitudes[0], cd(0.6, -0.8));
    EXPECT_EQ(s.amplitudes[1], cd(0.6, -0.8));
    EXPECT_EQ(s.gamma, cd(s_down, 0.0));
    EXPECT_NEAR(std::norm(s.gamma) * 2.0, 1.0, 1e-15);

    // |gamma|^2 falling below 1e-200 moves the magnitude into the array before the T phase.
    SchrodingerState t = random_state(2, 2, 0, 1);
    // The X frame bit makes EXPAND_T move the T phase into gamma. With gamma 1e-100 and amplitude
    // 1e100, |gamma|^2 is 1e-200 times the activation factor squared, below the threshold, so the
    // magnitude is first moved into the array.
    t.frame_x[0] = 1;
    t.frame_z[0] = 0;
    t.amplitudes[0] = {1e100, 0.0};
    t.gamma = {1e-100, 0.0};
    build.run(program_of(2, 2, {make_expand_t(0)}), t);
    EXPECT_NEAR(std::abs(t.gamma), 1.0, 1e-15) << build.name;
    EXPECT_NEAR(std::arg(t.gamma), M_PI / 4, 1e-15) << build.name;  // only the T phase remains
    // Reference: activate qubit 0 beneath the X frame with the original gamma, then apply T
    // densely.
    const Vec activated = frame_apply(1, 0, 1e-100, apply_1q(Vec{1e100, 0, 0, 0}, 0, kH));
    EXPECT_LT(max_diff(dense_of(t), apply_1q(activated, 0, phase(kT))), 1e-12) << build.name;
}

// ---- Builds and threads agree -----------------------------------------------------------------------

// A program that activates `rank` axes and then exercises every array kernel, the measurements and a
// probe at that rank.
CompiledModule wide_program(uint32_t rank) {
    // One activation per axis, cycling through the four EXPAND forms, each followed by a frame H.
    // The kernels below then run on axes 0, 5, top and up to 9, so the rank must be at least 10.
    std::vector<Instruction> code;
    for (uint32_t a = 0; a < rank; ++a) {
        switch (a % 4) {
            case 0: code.push_back(make_expand(static_cast<uint16_t>(a))); break;
            case 1: code.push_back(make_expand_t(static_cast<uint16_t>(a))); break;
            case 2: code.push_back(make_expand_rot(static_cast<uint16_t>(a), std::cos(0.3), std::sin(0.3))); break;
            default: code.push_back(make_expand_t_dag(static_cast<uint16_t>(a))); break;
        }
        code.push_back(make_frame_h(static_cast<uint16_t>(a)));
    }
    const uint16_t top = static_cast<uint16_t>(rank - 1);
    for (uint16_t a : {uint16_t{0}, uint16_t{5}, top}) {
        code.push_back(make_array_h(a));
        code.push_back(make_array_t(a));
        code.push_back(make_array_s(a));
    }
    code.push_back(make_array_cnot(0, top));
    code.push_back(make_array_cnot(top, 3));
    code.push_back(make_array_cz(1, top));
    code.push_back(make_array_swap(2, top));
    code.push_back(make_array_multi_cnot(4, 0b1000000011));
    code.push_back(make_array_multi_cz(top, 0b101));
    code.push_back(make_array_rot(7, std::cos(1.1), std::sin(1.1)));
    code.push_back(make_array_u2(6, 0));
    code.push_back(make_array_u2(top, 0));
    code.push_back(make_array_u4(1, top, 0));
    code.push_back(make_array_u4(8, 2, 0));
    code.push_back(make_exp_val(0, 0));
    code.push_back(make_exp_val(1, 1));
    code.push_back(make_meas(Opcode::OP_MEAS_ACTIVE_INTERFERE, top, 0, false));
    code.push_back(make_meas(Opcode::OP_MEAS_ACTIVE_DIAGONAL, static_cast<uint16_t>(top - 1), 1, true));
    code.push_back(make_swap_meas_interfere(3, static_cast<uint16_t>(top - 2), 2, false));
    code.push_back(make_exp_val(0, 2));
    // Two dormant qubits above the array, with capacity equal to the rank. The final swap
    // measurement starts from the array full after all activations.
    CompiledModule p = program_of(rank + 2, rank, code);
    p.constant_pool.u2_matrices = {u2_entry_general(kU)};
    p.constant_pool.u4_matrices = {u4_entry_general(kU4)};
    p.constant_pool.exp_val_masks = PauliMaskArena(rank + 2, 2);
    // Probe 0 mixes X, Y and Z on the low array axes. Probe 1 is a signed Z product on axes 0, 4
    // and 5.
    set_mask(p.constant_pool.exp_val_masks, 0, 0b1011, 0b0110, false);
    set_mask(p.constant_pool.exp_val_masks, 1, 0, 0b110001, true);
    return p;
}

struct Outcome {
    std::vector<cd> amplitudes;
    cd gamma;
    std::vector<uint64_t> frame_x, frame_z;
    std::vector<uint8_t> records;
    std::vector<double> exp_vals;
};

Outcome run_wide(const Build &build, const CompiledModule &p, uint32_t rank, int threads) {
    // The team size is a process-wide OpenMP setting, so it is restored after the run to keep
    // later tests on the default.
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    // Every run starts from the same seed and configuration, so builds and team sizes see the same
    // draws.
    SchrodingerState s(config_for(rank + 2, rank, 2024));
    build.run(p, s);
    omp_set_num_threads(saved);
    Outcome o;
    // Only the 2^active_k amplitudes the state uses are kept. Buffer entries above them are not
    // compared.
    o.amplitudes.assign(s.amplitudes, s.amplitudes + (uint64_t{1} << s.active_k));
    o.gamma = s.gamma;
    o.frame_x = s.frame_x;
    o.frame_z = s.frame_z;
    o.records = s.meas_record;
    o.exp_vals = s.exp_vals;
    return o;
}

void expect_close(const Outcome &a, const Outcome &b, double tol, const std::string &where) {
    // Records and frames must agree exactly. Only the amplitudes and probes may differ, and then
    // by at most tol.
    ASSERT_EQ(a.records, b.records) << where;
    ASSERT_EQ(a.frame_x, b.frame_x) << where;
    ASSERT_EQ(a.frame_z, b.frame_z) << where;
    ASSERT_EQ(a.amplitudes.size(), b.amplitudes.size()) << where;
    // Compare the represented amplitudes gamma * v.
    double worst = 0;
    for (size_t i = 0; i < a.amplitudes.size(); ++i) {
        worst = std::max(worst, std::abs(a.gamma * a.amplitudes[i] - b.gamma * b.amplitudes[i]));
    }
    EXPECT_LT(worst, tol) << where;
    for (size_t i = 0; i < a.exp_vals.size(); ++i) {
        EXPECT_NEAR(a.exp_vals[i], b.exp_vals[i], tol) << where << " probe " << i;
    }
}

TEST(interpreter, builds_agree_below_the_threading_threshold) {
    const std::vector<Build> all = test_support::runnable_builds();
    for (uint32_t rank : {12u, 17u}) {
        const CompiledModule p = wide_program(rank);
        // The first runnable build, on one thread, is the reference. Ranks 12 and 17 stay below
        // 18, where the later test has the kernels run on the team.
        const Outcome reference = run_wide(all[0], p, rank, 1);
        for (size_t b = 1; b < all.size(); ++b) {
            expect_close(reference, run_wide(all[b], p, rank, 1), 1e-12,
                         std::string(all[b].name) + " rank " + std::to_string(rank));
        }
    }
}

// From rank 18 the kernels run on the team; their sums (measurement branches, probes) are formed over
// fixed chunks, so every team size gives the same bits.
TEST_EACH_BUILD(interpreter, team_sizes_agree_bit_for_bit_from_rank_18) {
    // Each build must give bit-identical records, frames, gamma, amplitudes and probes on 1, 2 and
    // 3 threads, at ranks where the kernels use the team.
    for (uint32_t rank : {18u, 19u, 20u}) {
        const CompiledModule p = wide_program(rank);
        const Outcome one = run_wide(build, p, rank, 1);
        for (int threads : {2, 3}) {
            const std::string where =
                std::string(build.name) + " rank " + std::to_string(rank) + ", " + std::to_string(threads) + " threads";
            const Outcome many = run_wide(build, p, rank, threads);
            EXPECT_EQ(one.records, many.records) << where;
            EXPECT_EQ(one.frame_x, many.frame_x) << where;
            EXPECT_EQ(one.frame_z, many.frame_z) << where;
            EXPECT_EQ(one.gamma, many.gamma) << where;
            EXPECT_EQ(one.amplitudes, many.amplitudes) << where;
            EXPECT_EQ(one.exp_vals, many.exp_vals) << where;
        }
    }
}

}  // namespace
