#pragma once

// Lowering: HIR operations to VM bytecode. Each operation's Pauli is mapped through the virtual frame,
// reduced to one axis and emitted as the matching single-axis instruction; classical operations fill the
// constant pool.

#include <cstdint>
#include <span>

#include "bytecode/compiled_module.h"
#include "hir/hir_module.h"

namespace quarvo {

// Axes are 16-bit, so no program addresses more than this many.
inline constexpr uint32_t kMaxVmAxes = 65536;
// The VM indexes amplitudes with 1ULL << k; beyond this rank that would overflow.
inline constexpr uint32_t kMaxPeakRank = 62;
// 1 - 2^-53: a noise site's probability is clamped to it before its hazard -ln(1 - p) is taken, so a site
// that always fires still gets a finite hazard.
inline constexpr double kMaxSiteProbability = 0.9999999999999999;

// Choices of the lowering that do not change what a program samples.
struct LoweringOptions {
    // A T or T_DAG on a Pauli product of active axes becomes one instruction where the cost model prices
    // it below localizing the product onto one axis: a Z product of two or more active axes a parity
    // phase (OP_ARRAY_PARITY_T / _DAG, which the deferral gathers), a product with its X part on active
    // axes OP_ARRAY_PAULI_T / _DAG; a Z measurement of a product of two or more active axes likewise
    // becomes OP_MEAS_ACTIVE_PARITY. Off, every product is localized by CNOT/CZ fans, S and H as before.
    bool parity_phases = true;
};

// Lowers `hir` (left unchanged). `postselection_mask` and `expected_detectors` hold one byte per detector
// (missing bytes count as 0; nonzero means set); `expected_observables` is stored in the program for the
// sampling layer. Throws std::runtime_error for more than 65536 qubits or a peak rank above 62; the result
// has passed verify_program (bytecode/verify_program.h).
CompiledModule lower(const HirModule &hir, std::span<const uint8_t> postselection_mask = {},
                     std::span<const uint8_t> expected_detectors = {},
                     std::span<const uint8_t> expected_observables = {}, const LoweringOptions &options = {});

}  // namespace quarvo
