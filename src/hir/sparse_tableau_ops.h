#pragma once

// Tableau operations whose cost follows the weight of the Pauli strings involved rather than the qubit
// count. stim's general versions scan every qubit of every row (its inverse and composition are
// quadratic and cubic in the qubit count even for a tableau of short rows); these walk set bits word by
// word, so a wide tableau of mostly local Cliffords costs about (qubits x row weight x qubits / 64).

#include "stim/stabilizers/pauli_string.h"
#include "stim/stabilizers/tableau.h"

namespace quarvo {

// The image of `p` (on the tableau's qubits) under `t`, with its sign.
stim::PauliString<64> sparse_image(const stim::Tableau<64> &t, const stim::PauliStringRef<64> &p);
// The same for the Pauli with X words `x`, Z words `z` (`num_words` of each, every set bit one of t's
// qubits) and sign `sign`: the one Pauli-by-tableau conjugation (the lowering's frame maps through it too).
stim::PauliString<64> sparse_image(const stim::Tableau<64> &t, const uint64_t *x, const uint64_t *z, size_t num_words,
                                   bool sign);

// t's inverse, signs included; equal to t.inverse().
stim::Tableau<64> sparse_inverse(const stim::Tableau<64> &t);

// first, then second; equal to first.then(second).
stim::Tableau<64> sparse_then(const stim::Tableau<64> &first, const stim::Tableau<64> &second);

}  // namespace quarvo
