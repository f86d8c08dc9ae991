/*
 * Computes the probability of each queried computational basis state for a program made only of
 * gates and probes. It runs the program once to get the compressed VM state: the frame bits, the
 * active amplitudes phi and the scalar gamma. It inverts the final Clifford tableau and
 * row-reduces the inverse's Z rows once, into X pivots and Z-only constraints. For each query
 * mask, overlap then fixes the signs through the rows' generator masks and sums the stabilizer
 * state's terms against chi, and the squared magnitude of that sum times the normalisation is the
 * probability. Masks over circuit qubits are first remapped to the program's labelled qubits.
 */
#include "sampling/basis_probabilities.h"

#include <bit>
#include <complex>
#include <stdexcept>
#include <vector>

#include "bytecode/compiled_module.h"
#include "hir/sparse_tableau_ops.h"
#include "sampling/program_state.h"
#include "stim/stabilizers/tableau.h"
#include "svm/dispatch.h"
#include "svm/state.h"

namespace quarvo {

namespace {

using Words = std::vector<uint64_t>;

// A signed Pauli string (Y = X and Z bits both set) and the set of starting generators it is the product
// of, so that its sign for a queried basis state b is `sign` XOR parity(mask AND b).
struct GeneratorRow {
    Words x, z, mask;
    bool sign = false;
};

// Qubit q lives in word q >> 6 at bit q & 63; for example, q = 70 is bit 6 of word 1.
bool bit(const Words &w, uint32_t q) { return (w[q >> 6] >> (q & 63)) & 1; }

void flip(Words &w, uint32_t q) { w[q >> 6] ^= uint64_t{1} << (q & 63); }

// The parity of the AND of two bit sets, found by XOR-folding the words and taking one popcount at
// the end. b must hold at least a.size() words.
bool and_parity(const Words &a, const uint64_t *b) {
    uint64_t acc = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        acc ^= a[i] & b[i];
    }
    return std::popcount(acc) & 1;
}

bool and_parity(const Words &a, const Words &b) { return and_parity(a, b.data()); }

bool is_zero(const Words &w) {
    for (uint64_t v : w) {
        if (v) return false;
    }
    return true;
}

// dst = dst * src for commuting rows, tracking the sign exactly (the per-position products contribute a
// power of i, counted mod 4 in two bit-sliced counters).
void multiply_into(GeneratorRow &dst, const GeneratorRow &src) {
    // cnt1 and cnt2 hold the low and high bits of a per-position count of i factors, bit-sliced
    // across the 64 positions of a word.
    uint64_t cnt1 = 0;
    uint64_t cnt2 = 0;
    unsigned pc1 = 0;
    unsigned pc2 = 0;
    for (size_t w = 0; w < dst.x.size(); ++w) {
        const uint64_t x1 = dst.x[w], z1 = dst.z[w], x2 = src.x[w], z2 = src.z[w];
        const uint64_t nx = x1 ^ x2;
        const uint64_t nz = z1 ^ z2;
        const uint64_t x1z2 = x1 & z2;
        // Positions where the two single-qubit factors anticommute; each such position contributes
        // a factor of i or -i to the product.
        const uint64_t anti = (x2 & z1) ^ x1z2;
        cnt2 ^= (cnt1 ^ nx ^ nz ^ x1z2) & anti;
        cnt1 ^= anti;
        dst.x[w] = nx;
        dst.z[w] = nz;
        // Fold the word's counters so that they do not mix with the next word's positions.
        pc1 += std::popcount(cnt1);
        pc2 += std::popcount(cnt2);
        cnt1 = cnt2 = 0;
    }
    // The total power of i, modulo 4. A product of commuting rows is Hermitian, so an odd power
    // means the rows did not commute, and the input is rejected.
    const unsigned log_i = (pc1 + 2 * pc2) & 3;
    if (log_i & 1) {
        throw std::runtime_error("invalid stabilizer constraints while evaluating probability");
    }
    // A power of 2 means a factor of -1, which flips the sign on top of the XOR of the two row
    // signs.
    dst.sign ^= src.sign ^ (log_i == 2);
    // The masks XOR together, so the row keeps recording which starting generators it is a product
    // of.
    for (size_t w = 0; w < dst.mask.size(); ++w) {
        dst.mask[w] ^= src.mask[w];
    }
}

// A reduced row whose X part has its pivot at `column`; no other row keeps an X bit in that
// column.
struct XPivot {
    uint32_t column;
    Words x, z, mask;
    bool sign;
    uint32_t y_count;  // positions with both an X and a Z bit
};

// A row left with no X part after reduction. With a pivot, its evaluated sign fixes one bit of the
// base term; without one, its sign must come out 0.
struct Constraint {
    bool has_pivot;  // false: the row reduced to the identity (a pure consistency check)
    uint32_t column;
    Words mask;
    bool sign;
};

// The generators of U^dagger |b>, reduced once for every b.
struct ReducedGenerators {
    std::vector<XPivot> x_pivots;         // pivots on dormant axes first
    std::vector<Constraint> constraints;  // Z-only rows
    uint32_t dormant_pivots = 0;          // m_d
    bool dormant_complete = false;        // every dormant axis has an X pivot
    double norm = 1.0;                    // 2^(-m/2)
};

// The starting rows are the inverse tableau's images of Z_q, each with a mask of just q. Gaussian
// elimination first pivots the X parts, then pivots the Z parts of the rows left without an X
// pivot.
ReducedGenerators reduce_generators(const stim::Tableau<64> &inverse, uint32_t n, uint32_t active_k) {
    const size_t words = (n + 63) / 64;
    std::vector<GeneratorRow> rows(n);
    for (uint32_t q = 0; q < n; ++q) {
        const stim::PauliStringRef<64> g = inverse.zs[q];
        GeneratorRow &row = rows[q];
        row.x.assign(words, 0);
        row.z.assign(words, 0);
        row.mask.assign(words, 0);
        for (size_t w = 0; w < words; ++w) {
            row.x[w] = g.xs.u64[w];
            row.z[w] = g.zs.u64[w];
        }
        row.sign = g.sign;
        flip(row.mask, q);
    }
    // Clears the padding bits above n in the last word, so that padding can never pivot or make
    // is_zero fail.
    if (n % 64) {
        const uint64_t keep = (uint64_t{1} << (n % 64)) - 1;
        for (GeneratorRow &row : rows) {
            row.x[words - 1] &= keep;
            row.z[words - 1] &= keep;
        }
    }

    ReducedGenerators out;
    std::vector<bool> pivoted(n, false);
    std::vector<uint32_t> pivot_rows, pivot_columns;
    // Dormant columns first, so that pivots on dormant axes come first and the later ones have no X
    // bit on a dormant axis.
    for (uint32_t step = 0; step < n; ++step) {
        // Visits dormant columns before active ones. For example, n = 5 and active_k = 2 gives the
        // order 2, 3, 4, 0, 1.
        const uint32_t col = active_k + step < n ? active_k + step : active_k + step - n;
        uint32_t p = n;
        for (uint32_t r = 0; r < n; ++r) {
            if (!pivoted[r] && bit(rows[r].x, col)) {
                p = r;
                break;
            }
        }
        // No unpivoted row has an X bit in this column, so the column gets no pivot.
        if (p == n) continue;
        pivoted[p] = true;
        pivot_rows.push_back(p);
        pivot_columns.push_back(col);
        if (col >= active_k) out.dormant_pivots++;
        // Eliminates the column from every other row, earlier pivots included, so each pivot
        // column is set only in its own pivot row.
        for (uint32_t r = 0; r < n; ++r) {
            if (r != p && bit(rows[r].x, col)) multiply_into(rows[r], rows[p]);
        }
    }

    // After every column has been processed, the unpivoted rows should have empty X parts, and the
    // loop at 782 checks this.
    std::vector<uint32_t> rest;
    for (uint32_t r = 0; r < n; ++r) {
        if (!pivoted[r]) rest.push_back(r);
    }
    std::vector<bool> z_pivoted(n, false);
    std::vector<int64_t> z_column(n, -1);
    // Z elimination runs only among the X-free rows, in plain column order.
    for (uint32_t col = 0; col < n; ++col) {
        uint32_t p = n;
        for (uint32_t r : rest) {
            if (!z_pivoted[r] && bit(rows[r].z, col)) {
                p = r;
                break;
            }
        }
        if (p == n) continue;
        z_pivoted[p] = true;
        z_column[p] = col;
        for (uint32_t r : rest) {
            if (r != p && bit(rows[r].z, col)) multiply_into(rows[r], rows[p]);
        }
    }
    for (uint32_t r : rest) {
        if (!is_zero(rows[r].x)) {
            throw std::runtime_error("invalid stabilizer constraints while evaluating probability");
        }
        Constraint c;
        c.has_pivot = z_pivoted[r];
        c.column = c.has_pivot ? static_cast<uint32_t>(z_column[r]) : 0;
        c.mask = std::move(rows[r].mask);
        c.sign = rows[r].sign;
        // A row without a Z pivot must be the identity in Z as well; anything else is rejected.
        if (!c.has_pivot && !is_zero(rows[r].z)) {
            throw std::runtime_error("invalid stabilizer constraints while evaluating probability");
        }
        out.constraints.push_back(std::move(c));
    }

    for (size_t i = 0; i < pivot_rows.size(); ++i) {
        GeneratorRow &row = rows[pivot_rows[i]];
        XPivot xp;
        xp.column = pivot_columns[i];
        xp.y_count = 0;
        for (size_t w = 0; w < words; ++w) {
            // Counts the Y positions, which Term::apply adds to the phase each time the row is
            // applied.
            xp.y_count += std::popcount(row.x[w] & row.z[w]);
        }
        xp.x = std::move(row.x);
        xp.z = std::move(row.z);
        xp.mask = std::move(row.mask);
        xp.sign = row.sign;
        out.x_pivots.push_back(std::move(xp));
    }
    // Every dormant axis is pivoted exactly when the count equals n - active_k; for example, n = 5
    // and active_k = 2 needs 3.
    out.dormant_complete = out.dormant_pivots == n - active_k;
    // Each X pivot doubles the number of terms in the stabilizer state's expansion, so the
    // normalisation is 2^(-m/2); for example, 2 pivots give 0.5.
    out.norm = std::pow(2.0, -0.5 * static_cast<double>(out.x_pivots.size()));
    return out;
}

// The compressed VM state chi = P (phi (x) |0>) after the run, read at basis vector x.
struct CompressedState {
    const uint64_t *frame_x;
    const uint64_t *frame_z;
    const std::complex<double> *phi;
    uint32_t active_k;
    size_t words;

    // chi[x], given that the dormant bits of x equal those of frame_x.
    std::complex<double> at_matching(const Words &x) const {
        // With no words there are no qubits, and the state is the single amplitude phi[0].
        if (words == 0) return phi[0];
        const uint64_t low = active_k >= 64 ? ~uint64_t{0} : (uint64_t{1} << active_k) - 1;
        const uint64_t j = (x[0] ^ frame_x[0]) & low;
        const std::complex<double> a = phi[j];
        // The frame's Z part contributes -1 when it overlaps the active index j an odd number of
        // times.
        return (std::popcount(j & frame_z[0]) & 1) ? -a : a;
    }
};

// A term c * |x> of the stabilizer state's expansion, with c = i^phase.
struct Term {
    Words x;
    unsigned phase = 0;

    // The term becomes R |x>: x ^= X part, c *= i^(2 sign + Y count + 2 parity(Z part AND x)).
    void apply(const XPivot &r, bool sign) {
        // Adds 2 for a negative sign, one i per Y position, and 2 when the Z part meets the
        // current bits an odd number of times; the X part then flips the bits.
        phase += 2 * sign + r.y_count + 2 * and_parity(r.z, x);
        for (size_t w = 0; w < x.size(); ++w) x[w] ^= r.x[w];
        phase &= 3;
    }
};

// Returns the complex conjugate of i^phase, as the bra side of the overlap needs; for example,
// phase 1 gives -i.
std::complex<double> conj_i_power(unsigned phase) {
    switch (phase & 3) {
        case 0: return {1, 0};
        case 1: return {0, -1};
        case 2: return {-1, 0};
        default: return {0, 1};
    }
}

// <s_b | chi> up to the normalisation, for one basis mask b.
std::complex<double> overlap(const ReducedGenerators &g, const CompressedState &chi, const uint64_t *b, uint32_t n) {
    const size_t words = chi.words;
    Words x0(words, 0);
    // Each constraint's sign for this b either sets its pivot column in the base bits x0 or, for
    // an identity row, must be 0.
    for (const Constraint &c : g.constraints) {
        const bool s = c.sign ^ and_parity(c.mask, b);
        if (!c.has_pivot) {
            if (s) throw std::runtime_error("invalid stabilizer constraints while evaluating probability");
        } else if (s) {
            flip(x0, c.column);
        }
    }
    // The sign each X pivot takes for this basis mask, computed once and reused for every term
    // below.
    std::vector<bool> signs(g.x_pivots.size());
    for (size_t i = 0; i < g.x_pivots.size(); ++i) {
        signs[i] = g.x_pivots[i].sign ^ and_parity(g.x_pivots[i].mask, b);
    }

    std::complex<double> sum = 0.0;
    const uint32_t k = chi.active_k;
    // When every dormant axis has a pivot, the dormant pivots are applied first so that the term's
    // dormant bits match frame_x, which at_matching assumes. Only the 2^a combinations of the
    // active pivots then remain.
    if (g.dormant_complete) {
        Term t{x0, 0};
        for (uint32_t i = 0; i < g.dormant_pivots; ++i) {
            const XPivot &r = g.x_pivots[i];
            if (bit(t.x, r.column) != (((chi.frame_x[r.column >> 6] >> (r.column & 63)) & 1) != 0)) {
                t.apply(r, signs[i]);
            }
        }
        const uint32_t active_rows = static_cast<uint32_t>(g.x_pivots.size()) - g.dormant_pivots;
        sum += conj_i_power(t.phase) * chi.at_matching(t.x);
        const uint64_t terms = uint64_t{1} << active_rows;
        for (uint64_t i = 1; i < terms; ++i) {
            // Gray-code walk: step i toggles pivot countr_zero(i), so steps 1, 2, 3, 4 toggle 0,
            // 1, 0, 2. Each step costs one apply.
            const uint32_t pos = g.dormant_pivots + static_cast<uint32_t>(std::countr_zero(i));
            t.apply(g.x_pivots[pos], signs[pos]);
            sum += conj_i_power(t.phase) * chi.at_matching(t.x);
        }
        return sum;
    }

    // Some dormant axis has no X pivot: test every basis vector where chi can be non-zero for membership.
    Words target(words, 0);
    // Otherwise each of the 2^k nonzero-capable basis vectors is built from frame_x, and it counts
    // only if the pivots can reach it.
    for (size_t w = 0; w < words; ++w) target[w] = chi.frame_x[w];
    // Clears the padding bits so they cannot leave a residual that never reduces to zero.
    if (n % 64 && words) target[words - 1] &= (uint64_t{1} << (n % 64)) - 1;
    const uint64_t low = (uint64_t{1} << k) - 1;
    const uint64_t count = uint64_t{1} << k;
    Words residual(words);
    for (uint64_t j = 0; j < count; ++j) {
        // Sets the low k bits so that (target ^ frame_x) & low equals j, which matches the index
        // that at_matching would read.
        if (words) target[0] = (target[0] & ~low) | ((j ^ chi.frame_x[0]) & low);
        Term t{x0, 0};
        for (size_t w = 0; w < words; ++w) residual[w] = target[w] ^ x0[w];
        // Each pivot owns its column, so applying the pivots whose columns are still set in the
        // residual reduces it; a zero residual means target is a term of the expansion.
        for (size_t i = 0; i < g.x_pivots.size(); ++i) {
            const XPivot &r = g.x_pivots[i];
            if (bit(residual, r.column)) {
                t.apply(r, signs[i]);
                for (size_t w = 0; w < words; ++w) residual[w] ^= r.x[w];
            }
        }
        if (is_zero(residual)) {
            // The same amplitude and frame-Z sign that at_matching computes, read directly at
            // index j.
            const std::complex<double> a = chi.phi[j];
            sum += conj_i_power(t.phase) * ((std::popcount(j & chi.frame_z[0]) & 1) ? -a : a);
        }
    }
    return sum;
}

// Gates and probes only: no records but probe values, no reads, no draws.
bool is_pure_state_opcode(Opcode op) {
    const OpcodeInfo &info = opcode_info(op);
    return !info.internal && info.draws == Draws::NONE && !info.reads_records &&
           (info.writes == RecordKind::NONE || info.writes == RecordKind::EXP_VAL);
}

}  // namespace

// Rows over the circuit's qubits (num_circuit_qubits wide) as rows over the program's qubits, for a
// program that leaves out qubits no instruction acts on. Those qubits stay |0>: a row setting one of them
// has probability 0 and is marked in `impossible`.
std::vector<uint64_t> gather_labelled_rows(const CompiledModule &program, std::span<const uint64_t> basis_masks,
                                           uint64_t rows, uint64_t words_per_row, std::vector<bool> &impossible) {
    const uint64_t n = program.num_circuit_qubits;
    const uint64_t words = (n + 63) / 64;
    if (words_per_row != words) {
        throw std::invalid_argument("probability basis masks must have ceil(num_qubits / 64) words");
    }
    // A zero-width row admits only an empty buffer; otherwise the buffer must hold exactly rows *
    // words words.
    if (words == 0 ? !basis_masks.empty() : basis_masks.size() % words != 0 || basis_masks.size() / words != rows) {
        throw std::invalid_argument("probability basis mask buffer has inconsistent shape");
    }
    // Marks the bits above n in the last word, which a valid mask leaves clear.
    const uint64_t unused_high = (n % 64) ? ~((uint64_t{1} << (n % 64)) - 1) : 0;
    const std::vector<uint32_t> &labels = program.qubit_labels;
    const uint64_t out_words = (labels.size() + 63) / 64;
    std::vector<uint64_t> out(rows * out_words, 0);
    impossible.assign(rows, false);
    for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t *b = basis_masks.data() + r * words;
        if (words > 0 && (b[words - 1] & unused_high)) {
            throw std::invalid_argument("probability basis masks must not set unused high bits");
        }
        uint64_t set = 0;
        for (uint64_t w = 0; w < words; ++w) set += static_cast<uint64_t>(std::popcount(b[w]));
        uint64_t kept = 0;
        for (size_t k = 0; k < labels.size(); ++k) {
            // Program qubit k stands for circuit qubit labels[k], so a set circuit bit is copied
            // to position k of the output row.
            if ((b[labels[k] >> 6] >> (labels[k] & 63)) & 1) {
                out[r * out_words + (k >> 6)] |= uint64_t{1} << (k & 63);
                ++kept;
            }
        }
        // If the row sets a circuit qubit that has no label, it asks for a 1 on a qubit that stays
        // |0>. For example, 3 set bits with only 2 kept marks the row impossible.
        impossible[r] = kept != set;
    }
    return out;
}

std::vector<double> basis_probabilities(const CompiledModule &program, std::span<const uint64_t> basis_masks,
                                        uint64_t rows, uint64_t words_per_row) {
    std::vector<bool> impossible;
    std::vector<uint64_t> gathered;
    // An empty label list means the program's qubits are the circuit's, so the masks are used as
    // given.
    if (!program.qubit_labels.empty()) {
        gathered = gather_labelled_rows(program, basis_masks, rows, words_per_row, impossible);
        basis_masks = gathered;
        // The width now follows the label count, so it has to agree with num_qubits for the check
        // at 1002 to pass.
        words_per_row = (program.qubit_labels.size() + 63) / 64;
    }
    for (const Instruction &ins : program.bytecode) {
        if (!is_known_opcode(ins.opcode)) {
            throw std::invalid_argument("basis_probabilities() encountered an unknown bytecode opcode");
        }
        if (!is_pure_state_opcode(ins.op())) {
            throw std::invalid_argument(
                "basis_probabilities() requires pure-state evolution: measurements, feedback, noise, readout "
                "noise, detectors, postselection, and observables are not supported. EXP_VAL probes are allowed "
                "but their outputs are ignored. Use DropNonUnitaryPass only if you intentionally want to query "
                "the unitary skeleton of a mixed circuit.");
        }
    }
    if (!program.constant_pool.final_tableau.has_value()) {
        throw std::invalid_argument(
            "basis_probabilities() requires final Clifford tableau metadata; compile programs through "
            "quarvo.compile() or preserve ConstantPool::final_tableau.");
    }
    const uint32_t n = program.num_qubits;
    const stim::Tableau<64> &tableau = *program.constant_pool.final_tableau;
    if (tableau.num_qubits != n) {
        throw std::invalid_argument("internal probability mask width mismatch");
    }
    // Pure-state programs draw nothing, so the zero seed has no effect on the resulting state.
    SchrodingerState state = state_for_program(program, uint64_t{0});
    execute(program, state);
    const stim::Tableau<64> inverse = sparse_inverse(tableau);

    const uint64_t words = (uint64_t{n} + 63) / 64;
    if (words_per_row != words) {
        throw std::invalid_argument("probability basis masks must have ceil(num_qubits / 64) words");
    }
    const bool shape_ok = words == 0 ? basis_masks.empty()
                                     : basis_masks.size() % words == 0 && basis_masks.size() / words == rows;
    if (!shape_ok) {
        throw std::invalid_argument("probability basis mask buffer has inconsistent shape");
    }
    if (state.frame_x.size() < words) {
        throw std::invalid_argument("internal probability mask width mismatch");
    }

    // The reduction depends only on the tableau and active_k, so it is done once and shared by
    // every row.
    const ReducedGenerators g = reduce_generators(inverse, n, state.active_k);
    const CompressedState chi{state.frame_x.data(), state.frame_z.data(), state.amplitudes, state.active_k, words};
    // The state's scalar gamma, the program's global weight and the 2^(-m/2) normalisation are
    // combined once for all rows.
    const std::complex<double> factor = state.gamma * program.constant_pool.global_weight * g.norm;
    const uint64_t unused_high = (n % 64) ? ~((uint64_t{1} << (n % 64)) - 1) : 0;

    std::vector<double> out;
    out.reserve(rows);
    for (uint64_t r = 0; r < rows; ++r) {
        const uint64_t *b = basis_masks.data() + r * words;
        if (words > 0 && (b[words - 1] & unused_high)) {
            throw std::invalid_argument("probability basis masks must not set unused high bits");
        }
        // Rows marked impossible give 0 without any overlap. The index check covers the case where
        // no labels were gathered and impossible stayed empty.
        out.push_back(r < impossible.size() && impossible[r] ? 0.0 : std::norm(overlap(g, chi, b, n) * factor));
    }
    return out;
}

}  // namespace quarvo
