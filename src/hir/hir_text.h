#pragma once

// One-line text forms of HIR Pauli masks and operations, for printing and Python reprs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "hir/hir_module.h"
#include "hir/pauli_mask.h"

namespace quarvo {

// "+I" / "-I" for the identity, else the sign then factors like "X0*Y3*Z5" in ascending qubit order.
// With `qubit_labels` (HirModule::qubit_labels), mask qubit q prints as circuit qubit qubit_labels[q].
std::string format_pauli_mask(ConstPauliMaskView mask, std::span<const uint32_t> qubit_labels = {});

// The operation's text, e.g. "T_DAG +X0" or "MEASURE -Z1 -> rec[3] (hidden)". `mask` is the view of the
// operation's Pauli; when a Pauli-carrying operation comes without one its Pauli prints as "(no mask)".
// Unknown operation types give an empty text.
std::string format_hir_op(const HeisenbergOp &op, std::optional<ConstPauliMaskView> mask,
                          std::span<const uint32_t> qubit_labels = {});

}  // namespace quarvo
