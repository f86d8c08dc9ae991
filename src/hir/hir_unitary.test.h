#pragma once

// Dense unitary of a unitary HIR module (T gates and phase rotations only), for tests on a few qubits:
// global_weight x U(final_tableau) x (the operations in order). Qubit q is bit q of a basis index.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "hir/hir_module.h"

namespace quarvo::testing {

using Amplitudes = std::vector<std::complex<double>>;  // row-major dim x dim

// Column-wise: out = Q * in for the signed Pauli of `mask` applied to the columns of a dim x dim matrix.
inline Amplitudes apply_pauli(ConstPauliMaskView mask, const Amplitudes &in, size_t dim) {
    uint64_t x = 0, z = 0;
    if (mask.num_words() > 0) {
        x = mask.x[0];
        z = mask.z[0];
    }
    static const std::complex<double> kPowI[4] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    const int base = std::popcount(x & z) + 2 * *mask.sign;
    Amplitudes out(in.size());
    for (size_t row = 0; row < dim; ++row) {
        // Q|row> = i^|x&z| (-1)^(sign + |row & z|) |row ^ x>
        const std::complex<double> phase = kPowI[(base + 2 * std::popcount(row & z)) & 3];
        for (size_t col = 0; col < dim; ++col) {
            out[(row ^ x) * dim + col] = phase * in[row * dim + col];
        }
    }
    return out;
}

// The diagonal operator a on the +1 eigenspace of Q and b on its -1 eigenspace, applied after `in`.
inline Amplitudes apply_diagonal(ConstPauliMaskView q, std::complex<double> a, std::complex<double> b,
                                 const Amplitudes &in, size_t dim) {
    const Amplitudes qin = apply_pauli(q, in, dim);
    Amplitudes out(in.size());
    for (size_t k = 0; k < in.size(); ++k) {
        out[k] = 0.5 * (a + b) * in[k] + 0.5 * (a - b) * qin[k];
    }
    return out;
}

inline Amplitudes hir_unitary(const HirModule &m) {
    const size_t dim = size_t{1} << m.num_qubits;
    Amplitudes u(dim * dim);
    for (size_t k = 0; k < dim; ++k) {
        u[k * dim + k] = 1;
    }
    for (const HeisenbergOp &op : m.ops) {
        const ConstPauliMaskView mask = m.pauli_masks.at(op.mask_idx);
        if (op.op_type == OpType::T_GATE) {
            const std::complex<double> phase = std::polar(1.0, (op.is_dagger() ? -0.25 : 0.25) * std::numbers::pi);
            u = apply_diagonal(mask, 1, phase, u, dim);
        } else if (op.op_type == OpType::PHASE_ROTATION) {
            // Defined on the unsigned Pauli; the sign turns the angle around.
            uint8_t plus = 0;
            const ConstPauliMaskView unsigned_mask{mask.x, mask.z, &plus};
            const double alpha = *mask.sign ? -op.alpha : op.alpha;
            u = apply_diagonal(unsigned_mask, 1, std::polar(1.0, alpha * std::numbers::pi), u, dim);
        } else {
            ADD_FAILURE() << "not a unitary module: " << op_type_to_str(op.op_type);
        }
    }
    Amplitudes out(dim * dim);
    if (!m.final_tableau.has_value()) {
        ADD_FAILURE() << "no final tableau";
        return out;
    }
    const std::vector<std::complex<float>> c = m.final_tableau->to_flat_unitary_matrix(true);
    for (size_t r = 0; r < dim; ++r) {
        for (size_t k = 0; k < dim; ++k) {
            const std::complex<double> crk(c[r * dim + k].real(), c[r * dim + k].imag());
            for (size_t col = 0; col < dim; ++col) {
                out[r * dim + col] += m.global_weight * crk * u[k * dim + col];
            }
        }
    }
    return out;
}

inline double max_distance(const Amplitudes &a, const Amplitudes &b) {
    double d = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        d = std::max(d, std::abs(a[k] - b[k]));
    }
    return d;
}

// Distance after removing the global phase that best aligns b with a.
inline double distance_up_to_phase(const Amplitudes &a, const Amplitudes &b) {
    std::complex<double> overlap = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        overlap += std::conj(b[k]) * a[k];
    }
    const std::complex<double> phase = std::abs(overlap) > 0 ? overlap / std::abs(overlap) : 1.0;
    Amplitudes aligned(b);
    for (auto &v : aligned) {
        v *= phase;
    }
    return max_distance(a, aligned);
}

// Circuits whose T gates and rotations meet on equal masks in several ways, mixed with random ones.
inline std::vector<std::string> unitary_pass_cases() {
    std::vector<std::string> out = {
        "T 0\nCZ 0 1\nT_DAG 0",                       // a pair across a commuting Clifford
        "T 0\nCX 1 0\nCX 1 0\nT 0",                   // equal masks after a Clifford round trip
        "H 0\nT 0\nS 1\nH 0\nH 0\nT 0\nH 1\nT 1",     // T.T on X_0 with a later T conjugated by S
        "R_X(0.1) 0\nCX 0 1\nR_X(0.4) 0\nT 1\nH 1",   // rotations summing to 0.5 across CX's commuting side
        "R_Z(0.3) 0\nR_Z(0.45) 0\nH 0\nR_Z(0.2) 0",   // 0.75: S then a T
        "X 0\nR_Z(0.3) 0\nR_Z(1.45) 0\nT 0\nT 0",     // sign-flipped rotations, then T.T
        "R_PAULI(0.5) X0*Y1\nT 1\nH 1\nT 1\nR_PAULI(1.5) X0*Y1",
        "T 0\nT 0\nR_Z(0.3) 0\nH 0\nR_X(0.2) 0\nT 1\nCX 0 1\nT 1\nT 1",
        "R_ZZ(0.25) 0 1\nR_ZZ(0.25) 0 1\nR_X(0.3) 0\nR_YY(-0.125) 1 2\nR_YY(0.125) 1 2",
    };
    static const char *kCliffords1[] = {"H", "S", "S_DAG", "SQRT_X", "X", "Y", "Z", "H_YZ"};
    static const char *kCliffords2[] = {"CX", "CZ", "SWAP", "CY"};
    static const char *kRotations[] = {"R_X", "R_Y", "R_Z"};
    static const double kAngles[] = {0.25, -0.25, 0.5, 1.5, 0.125, 0.375, 0.1, 0.15, 1.75, 2.5, -0.75, 0.3};
    std::mt19937_64 rng(2024);
    for (int c = 0; c < 60; ++c) {
        const int n = 1 + static_cast<int>(rng() % 4);
        std::string text;
        const int len = 4 + static_cast<int>(rng() % 20);
        for (int k = 0; k < len; ++k) {
            const int q = static_cast<int>(rng() % n);
            int q2 = static_cast<int>(rng() % n);
            switch (rng() % 7) {
                case 0: text += std::string(kCliffords1[rng() % 8]) + " " + std::to_string(q); break;
                case 1:
                    if (q2 == q) q2 = (q + 1) % n;
                    if (q2 == q) continue;
                    text += std::string(kCliffords2[rng() % 4]) + " " + std::to_string(q) + " " + std::to_string(q2);
                    break;
                case 2:
                case 3: text += std::string(rng() % 2 ? "T " : "T_DAG ") + std::to_string(q); break;
                case 4:
                case 5:
                    text += std::string(kRotations[rng() % 3]) + "(" + std::to_string(kAngles[rng() % 12]) + ") " +
                            std::to_string(q);
                    break;
                default:
                    if (q2 == q) q2 = (q + 1) % n;
                    if (q2 == q) continue;
                    text += "R_ZZ(" + std::to_string(kAngles[rng() % 12]) + ") " + std::to_string(q) + " " +
                            std::to_string(q2);
            }
            text += "\n";
            // Repeat the last line now and then, so that equal masks meet.
            if (rng() % 4 == 0) {
                const size_t start = text.rfind('\n', text.size() - 2);
                text += text.substr(start == std::string::npos ? 0 : start + 1);
            }
        }
        out.push_back(text);
    }
    return out;
}

}  // namespace quarvo::testing
