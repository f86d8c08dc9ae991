/*
 * Pauli-mask algebra over HIR modules: equality ignoring sign, tests of whether noise sites
 * anticommute with a mask or with each other, and in-place left multiplication. log_i_of_product
 * supplies the power of i that left_multiply folds, with the factor and q's old sign, into q's
 * stored sign.
 */
#include "hir/mask_algebra.h"

#include <bit>

namespace quarvo {

// Only a's word count is walked and the sign bytes are not compared, so +X0 and -X0 count as the
// same Pauli.
bool same_pauli(ConstPauliMaskView a, ConstPauliMaskView b) {
    for (size_t k = 0; k < a.num_words(); ++k) {
        if (a.x[k] != b.x[k] || a.z[k] != b.z[k]) {
            return false;
        }
    }
    return true;
}

// Returns true at the first channel that anticommutes with `mask`; a site with no channels never
// blocks.
bool site_blocks(const HirModule &module, const NoiseSite &site, ConstPauliMaskView mask) {
    for (const NoiseChannel &channel : site.channels) {
        if (!commutes(module.noise_channel_masks.at(channel.channel_mask_idx), mask)) {
            return true;
        }
    }
    return false;
}

// Tests every channel pair and stops at the first anticommuting one; if either site has no
// channels the result is false.
bool sites_anticommute(const HirModule &module, const NoiseSite &a, const NoiseSite &b) {
    for (const NoiseChannel &ca : a.channels) {
        for (const NoiseChannel &cb : b.channels) {
            if (!commutes(module.noise_channel_masks.at(ca.channel_mask_idx),
                          module.noise_channel_masks.at(cb.channel_mask_idx))) {
                return true;
            }
        }
    }
    return false;
}

uint8_t log_i_of_product(ConstPauliMaskView p, ConstPauliMaskView q) {
    // Per qubit, two different non-identity Paulis multiply to +i R in the cyclic order XY, YZ, ZX and to -i R
    // otherwise; the exponent is (#plus - #minus) = 2 #plus - #anticommuting, mod 4.
    uint64_t plus = 0;
    uint64_t anti = 0;
    for (size_t k = 0; k < p.num_words(); ++k) {
        const uint64_t x1 = p.x[k], z1 = p.z[k], x2 = q.x[k], z2 = q.z[k];
        // Per bit, the symplectic product: 1 exactly where the two single-qubit Paulis
        // anticommute.
        const uint64_t a = (x1 & z2) ^ (z1 & x2);
        // Among anticommuting bits, the three terms pick out p=X with q=Y, p=Y with q=Z, and p=Z
        // with q=X. Example: p=X, q=Y gives plus=1, anti=1, so 2-1=1 and XY=iZ.
        const uint64_t cyclic = (x1 & ~z1 & x2) | (x1 & z1 & ~x2) | (~x1 & z1 & ~z2);
        plus += std::popcount(a & cyclic);
        anti += std::popcount(a);
    }
    // The unsigned subtraction wraps modulo 2^64, and &3 still gives the right value mod 4: p=Y,
    // q=X gives plus=0, anti=1, so 3, meaning -i (YX=-iZ).
    return static_cast<uint8_t>((2 * plus - anti) & 3);
}

void left_multiply(PauliMaskView q, ConstPauliMaskView p, uint8_t log_i_factor) {
    // Total exponent of i: the caller's factor, the product phase and q's sign as i^2. Bit 1 of
    // this total becomes the new sign, so 2 gives -1 and 4 gives +1. XORing the bits multiplies
    // the unsigned Paulis.
    const unsigned log_i = log_i_factor + log_i_of_product(p, q) + 2u * *q.sign;
    for (size_t k = 0; k < q.num_words(); ++k) {
        q.x[k] ^= p.x[k];
        q.z[k] ^= p.z[k];
    }
    *q.sign = static_cast<uint8_t>((log_i >> 1) & 1);
}

}  // namespace quarvo
