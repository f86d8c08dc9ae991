#pragma once

// Pauli-mask algebra shared by the HIR optimisation passes: equality, products and noise-site tests.

#include <cstdint>

#include "hir/hir_module.h"

namespace quarvo {

// True when the two masks name the same unsigned Pauli product (signs ignored).
bool same_pauli(ConstPauliMaskView a, ConstPauliMaskView b);

// True when some channel of `site` anticommutes with `mask`: the noise cannot be moved across it.
bool site_blocks(const HirModule &module, const NoiseSite &site, ConstPauliMaskView mask);

// True when some channel of `a` anticommutes with some channel of `b`.
bool sites_anticommute(const HirModule &module, const NoiseSite &a, const NoiseSite &b);

// Base-i logarithm of the scalar k in P * Q = k * R, where P and Q are the unsigned products of the masks and
// R is the unsigned product of their XOR. Signs are not looked at.
uint8_t log_i_of_product(ConstPauliMaskView p, ConstPauliMaskView q);

// Replaces the signed Pauli Q of `q` by (i^log_i_factor) * P * Q, where P is the unsigned product of `p`; the
// result must be Hermitian (P and Q anticommute and log_i_factor is odd).
void left_multiply(PauliMaskView q, ConstPauliMaskView p, uint8_t log_i_factor);

}  // namespace quarvo
