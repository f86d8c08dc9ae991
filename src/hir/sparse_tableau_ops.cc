#include "hir/sparse_tableau_ops.h"

#include <bit>

namespace quarvo {

stim::PauliString<64> sparse_image(const stim::Tableau<64> &t, const stim::PauliStringRef<64> &p) {
    return sparse_image(t, p.xs.u64, p.zs.u64, (p.num_qubits + 63) / 64, p.sign);
}

stim::PauliString<64> sparse_image(const stim::Tableau<64> &t, const uint64_t *x, const uint64_t *z, size_t num_words,
                                   bool sign) {
    // The product of the images of the Pauli's factors, taking set bits word by word.
    stim::PauliString<64> out(t.num_qubits);
    out.sign = sign;
    stim::PauliStringRef<64> acc = out.ref();
    for (size_t w = 0; w < num_words; ++w) {
        for (uint64_t v = x[w] | z[w]; v != 0; v &= v - 1) {
            const unsigned b = static_cast<unsigned>(std::countr_zero(v));
            const size_t q = (w << 6) + b;
            const bool has_x = (x[w] >> b) & 1;
            const bool has_z = (z[w] >> b) & 1;
            uint8_t log_i = 0;
            if (has_x && has_z) {
                log_i = 1;  // Y = i X Z
                log_i += acc.inplace_right_mul_returning_log_i_scalar(t.xs[q]);
                log_i += acc.inplace_right_mul_returning_log_i_scalar(t.zs[q]);
            } else if (has_x) {
                log_i = acc.inplace_right_mul_returning_log_i_scalar(t.xs[q]);
            } else {
                log_i = acc.inplace_right_mul_returning_log_i_scalar(t.zs[q]);
            }
            // Images of distinct qubits commute, so the product stays Hermitian (log_i even).
            out.sign ^= (log_i & 2) != 0;
        }
    }
    return out;
}

stim::Tableau<64> sparse_inverse(const stim::Tableau<64> &t) {
    // The unsigned inverse is a transposition; each sign then follows from one round trip.
    stim::Tableau<64> r = t.inverse(/*skip_signs=*/true);
    for (size_t k = 0; k < t.num_qubits; ++k) {
        const bool x_sign = sparse_image(t, r.xs[k]).sign;
        const bool z_sign = sparse_image(t, r.zs[k]).sign;
        r.xs.signs[k] ^= x_sign;
        r.zs.signs[k] ^= z_sign;
    }
    return r;
}

stim::Tableau<64> sparse_then(const stim::Tableau<64> &first, const stim::Tableau<64> &second) {
    stim::Tableau<64> result(first.num_qubits);
    for (size_t q = 0; q < first.num_qubits; ++q) {
        result.xs[q] = sparse_image(second, first.xs[q]);
        result.zs[q] = sparse_image(second, first.zs[q]);
    }
    return result;
}

}  // namespace quarvo
