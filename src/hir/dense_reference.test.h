#pragma once

// The dense reference of the native tests: operators as 2^n x 2^n complex matrices (qubit q is bit q of a
// basis index), the unitary of a parsed circuit's gates, and the operator (or whole unitary) of a HIR's
// phase operations.

#include <bit>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/circuit.h"
#include "hir/hir_module.h"
#include "stim/gates/gates.h"

namespace quarvo::test_support {

using cd = std::complex<double>;
inline constexpr double kPi = 3.141592653589793;

struct Dense {
    size_t dim = 0;
    std::vector<cd> m;  // row-major

    cd &at(size_t row, size_t col) { return m[row * dim + col]; }
    cd at(size_t row, size_t col) const { return m[row * dim + col]; }

    static Dense identity(uint32_t n) {
        Dense d{size_t{1} << n, {}};
        d.m.assign(d.dim * d.dim, 0.0);
        for (size_t i = 0; i < d.dim; ++i) d.at(i, i) = 1.0;
        return d;
    }

    // Left-multiplies by the gate `g` (2^k x 2^k, row-major, little-endian over `qubits`).
    void apply_gate(const std::vector<cd> &g, const std::vector<uint32_t> &qubits) {
        const size_t k = qubits.size();
        const size_t gd = size_t{1} << k;
        std::vector<cd> out(dim * dim);
        for (size_t row = 0; row < dim; ++row) {
            size_t local_row = 0;
            for (size_t j = 0; j < k; ++j) local_row |= ((row >> qubits[j]) & 1) << j;
            for (size_t local_col = 0; local_col < gd; ++local_col) {
                const cd coeff = g[local_row * gd + local_col];
                if (coeff == cd(0)) continue;
                size_t mid = row;
                for (size_t j = 0; j < k; ++j) {
                    mid = (mid & ~(size_t{1} << qubits[j])) | (((local_col >> j) & 1) << qubits[j]);
                }
                for (size_t col = 0; col < dim; ++col) out[row * dim + col] += coeff * m[mid * dim + col];
            }
        }
        m = std::move(out);
    }

    // Left-multiplies by the linear map `f`, given by what it does to one vector (in place).
    template <typename F>
    void apply_map(F f) {
        std::vector<cd> col(dim);
        for (size_t c = 0; c < dim; ++c) {
            for (size_t r = 0; r < dim; ++r) col[r] = at(r, c);
            f(col);
            for (size_t r = 0; r < dim; ++r) at(r, c) = col[r];
        }
    }
};

inline Dense multiply(const Dense &a, const Dense &b) {
    Dense out{a.dim, std::vector<cd>(a.dim * a.dim)};
    for (size_t i = 0; i < a.dim; ++i)
        for (size_t k = 0; k < a.dim; ++k)
            for (size_t j = 0; j < a.dim; ++j) out.at(i, j) += a.at(i, k) * b.at(k, j);
    return out;
}

inline Dense adjoint(const Dense &a) {
    Dense out{a.dim, std::vector<cd>(a.dim * a.dim)};
    for (size_t i = 0; i < a.dim; ++i)
        for (size_t j = 0; j < a.dim; ++j) out.at(j, i) = std::conj(a.at(i, j));
    return out;
}

// Largest entry of |a - phase * b|.
inline double max_distance(const Dense &a, const Dense &b, cd phase = 1) {
    double err = 0;
    for (size_t i = 0; i < a.m.size(); ++i) err = std::max(err, std::abs(a.m[i] - phase * b.m[i]));
    return err;
}

// Largest entry of |a - phase * b| for the global phase that best aligns b with a.
inline double distance_up_to_phase(const Dense &a, const Dense &b) {
    cd overlap = 0;
    for (size_t i = 0; i < a.m.size(); ++i) overlap += std::conj(b.m[i]) * a.m[i];
    return max_distance(a, b, std::abs(overlap) > 0 ? overlap / std::abs(overlap) : cd(1));
}

// exp(-i (pi/2) alpha P) for the Pauli word P (one letter per gate qubit), row-major.
inline std::vector<cd> pauli_rotation(const std::string &letters, double alpha) {
    const size_t k = letters.size();
    const size_t gd = size_t{1} << k;
    std::vector<cd> p(gd * gd);
    for (size_t col = 0; col < gd; ++col) {
        size_t row = col;
        cd v = 1;
        for (size_t j = 0; j < k; ++j) {
            const bool bit = (col >> j) & 1;
            switch (letters[j]) {
                case 'X': row ^= size_t{1} << j; break;
                case 'Y': row ^= size_t{1} << j; v *= bit ? cd(0, -1) : cd(0, 1); break;
                case 'Z': v *= bit ? -1.0 : 1.0; break;
            }
        }
        p[row * gd + col] = v;
    }
    const double c = std::cos(kPi / 2 * alpha), s = std::sin(kPi / 2 * alpha);
    std::vector<cd> out(gd * gd);
    for (size_t i = 0; i < gd * gd; ++i) out[i] = cd(0, -s) * p[i];
    for (size_t i = 0; i < gd; ++i) out[i * gd + i] += c;
    return out;
}

// stim's unitary of a named Clifford gate (single precision), row-major.
inline std::vector<cd> stim_unitary(std::string_view name) {
    std::vector<cd> out;
    for (const auto &row : stim::GATE_DATA.at(name).unitary()) {
        for (std::complex<float> v : row) out.emplace_back(v.real(), v.imag());
    }
    return out;
}

// Q v for the signed Pauli (x, z, sign) on the first 64 qubits.
inline std::vector<cd> pauli_times(uint64_t x, uint64_t z, bool sign, const std::vector<cd> &v) {
    const cd base = (sign ? -1.0 : 1.0) * std::pow(cd(0, 1), std::popcount(x & z));
    std::vector<cd> out(v.size());
    for (size_t b = 0; b < v.size(); ++b) {
        out[b ^ x] = base * (std::popcount(b & z) & 1 ? -1.0 : 1.0) * v[b];
    }
    return out;
}

// Multiplies the -1 eigenspace of Q by `phase`: v + (phase - 1) (v - Q v) / 2.
inline void phase_minus_eigenspace(uint64_t x, uint64_t z, bool sign, cd phase, std::vector<cd> &v) {
    const std::vector<cd> qv = pauli_times(x, z, sign, v);
    for (size_t b = 0; b < v.size(); ++b) v[b] += (phase - 1.0) * (v[b] - qv[b]) / 2.0;
}

// The HIR's T gates and phase rotations in order, without the global weight and the final Clifford.
inline Dense hir_phase_operator(const HirModule &h) {
    Dense d = Dense::identity(h.num_qubits);
    for (const HeisenbergOp &op : h.ops) {
        if (op.op_type != OpType::T_GATE && op.op_type != OpType::PHASE_ROTATION) continue;
        const ConstPauliMaskView mask = h.pauli_masks.at(op.mask_idx);
        const uint64_t x = mask.num_words() ? mask.x[0] : 0, z = mask.num_words() ? mask.z[0] : 0;
        const bool sign = *mask.sign != 0;
        if (op.op_type == OpType::T_GATE) {
            const cd phase = std::polar(1.0, op.is_dagger() ? -kPi / 4 : kPi / 4);
            d.apply_map([&](std::vector<cd> &v) { phase_minus_eigenspace(x, z, sign, phase, v); });
        } else {
            const cd phase = std::polar(1.0, sign ? -kPi * op.alpha : kPi * op.alpha);
            d.apply_map([&](std::vector<cd> &v) { phase_minus_eigenspace(x, z, false, phase, v); });
        }
    }
    return d;
}

// The whole unitary of a unitary HIR: global weight x U(final tableau) x its phase operations. stim gives
// the tableau's matrix in single precision and fixes its global phase by convention, so two modules with
// different tableaux compare only up to phase. Throws for any other operation or a missing tableau.
inline Dense hir_unitary(const HirModule &h) {
    for (const HeisenbergOp &op : h.ops) {
        if (op.op_type != OpType::T_GATE && op.op_type != OpType::PHASE_ROTATION) {
            throw std::invalid_argument("not a unitary module: " + std::string(op_type_to_str(op.op_type)));
        }
    }
    if (!h.final_tableau.has_value()) throw std::invalid_argument("the module has no final tableau");
    Dense clifford{size_t{1} << h.num_qubits, {}};
    for (std::complex<float> v : h.final_tableau->to_flat_unitary_matrix(true)) {
        clifford.m.push_back(h.global_weight * cd(v.real(), v.imag()));
    }
    return multiply(clifford, hir_phase_operator(h));
}

// The unitary of a circuit of unitary gates, and that of its Clifford gates alone (SPP included, as the
// quarter-turn rotation it is up to phase).
struct CircuitUnitaries {
    Dense unitary;
    Dense clifford;
};

inline CircuitUnitaries circuit_unitaries(const Circuit &circuit) {
    const uint32_t n = circuit.num_qubits;
    CircuitUnitaries out{Dense::identity(n), Dense::identity(n)};
    for (const AstNode &node : circuit.nodes) {
        const GateInfo &info = gate_info(node.gate);
        std::vector<uint32_t> qubits;
        std::string letters;
        bool negated = node.gate == GateType::SPP_DAG;
        for (Target t : node.targets) {
            qubits.push_back(t.value());
            letters += t.pauli_char();
            negated ^= t.is_inverted();
        }
        auto each_target = [&](auto f) {
            const size_t step = info.arity == GateArity::PAIR ? 2 : 1;
            for (size_t k = 0; k < qubits.size(); k += step) {
                f(std::vector<uint32_t>(qubits.begin() + k, qubits.begin() + k + step));
            }
        };
        auto both = [&](const std::vector<cd> &g, const std::vector<uint32_t> &qs) {
            out.unitary.apply_gate(g, qs);
            out.clifford.apply_gate(g, qs);
        };
        const double alpha = node.arg();
        const cd w8 = std::polar(1.0, kPi / 4);
        switch (info.family) {
            case GateFamily::CLIFFORD_1:
            case GateFamily::CLIFFORD_2:
                each_target([&](const std::vector<uint32_t> &qs) { both(stim_unitary(info.name), qs); });
                break;
            case GateFamily::PAULI_PRODUCT_CLIFFORD: both(pauli_rotation(letters, negated ? -0.5 : 0.5), qubits); break;
            case GateFamily::T_GATE:
                each_target([&](const std::vector<uint32_t> &qs) {
                    out.unitary.apply_gate({1, 0, 0, node.gate == GateType::T ? w8 : std::conj(w8)}, qs);
                });
                break;
            case GateFamily::ROTATION_1:
            case GateFamily::ROTATION_2:
                each_target([&](const std::vector<uint32_t> &qs) {
                    out.unitary.apply_gate(pauli_rotation(std::string(qs.size(), info.pauli), alpha), qs);
                });
                break;
            case GateFamily::PAULI_ROTATION: out.unitary.apply_gate(pauli_rotation(letters, alpha), qubits); break;
            case GateFamily::U3: {
                // The textbook U3 with angles in half-turns.
                const double th = node.args[0], ph = node.args[1], la = node.args[2];
                const double c = std::cos(kPi * th / 2), s = std::sin(kPi * th / 2);
                each_target([&](const std::vector<uint32_t> &qs) {
                    out.unitary.apply_gate({c, -std::polar(1.0, kPi * la) * s, std::polar(1.0, kPi * ph) * s,
                                            std::polar(1.0, kPi * (ph + la)) * c},
                                           qs);
                });
                break;
            }
            default: throw std::invalid_argument("not a unitary gate: " + std::string(info.name));
        }
    }
    return out;
}

}  // namespace quarvo::test_support
