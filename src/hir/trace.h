#pragma once

#include <cstdint>

#include "frontend/circuit.h"
#include "hir/hir_module.h"

namespace quarvo {

// Widest circuit the VM can address with its 16-bit axes.
inline constexpr uint32_t kMaxTraceQubits = 65536;

// Absorbs every Clifford gate of `circuit` into a tableau and rewrites every other node as HIR operations
// on Pauli products in the frame of the circuit's start. The circuit is not modified.
//
// Throws std::runtime_error for circuits the VM cannot run. Beyond the fixed messages for the qubit limit,
// pair rotations on one qubit, CY feedback, short PAULI_CHANNEL argument lists and unsupported gates, it
// refuses with a message naming the gate and source line:
//   - a two-qubit gate, noise channel or pair measurement whose two targets are the same qubit;
//   - an OBSERVABLE_INCLUDE index that is not finite or does not fit 32 bits (with its count);
//   - a READOUT_NOISE record index not below the number of records written before it;
//   - a noise or readout probability that is NaN, negative or above 1, or channels summing above 1;
//   - a rotation or U3 angle that is not finite.
HirModule trace(const Circuit &circuit);

}  // namespace quarvo
