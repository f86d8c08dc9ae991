// Non-Clifford unitaries: T gates and rotations, traced as phase operations on Pauli images.
// Angles are in half-turns: R_P(alpha) = exp(-i (pi/2) alpha P).

#include "frontend/gate_table.h"

namespace quarvo {

namespace {

// Both min_args and max_args are set to num_args, so every rotation takes an exact count. A count
// of zero gives ArgKind::NONE. Any other count gives ANGLE, which argument_problem requires to be
// finite.
constexpr GateInfo rotation(GateType id, std::string_view name, GateFamily family, GateArity arity, char pauli,
                            uint8_t mask_slots, uint8_t num_args, std::string_view arg_names) {
    return {.id = id, .name = name, .family = family, .arity = arity, .is_clifford = false,
            .is_measurement = false, .is_reset = false, .is_measure_reset = false, .is_identity = false,
            .is_noise = false, .pauli = pauli, .mask_slots = mask_slots, .min_args = num_args,
            .max_args = num_args, .arg_kind = num_args == 0 ? ArgKind::NONE : ArgKind::ANGLE, .arg_names = arg_names};
}

using G = GateType;
using F = GateFamily;
constexpr GateArity kSingle = GateArity::SINGLE;
constexpr GateArity kPair = GateArity::PAIR;
constexpr std::string_view kAlpha = "alpha";

// mask_slots is per application: 1 per target for single-qubit gates, per pair for two-qubit
// gates, and per node for R_PAULI. U3 claims 3 per target, one for each of its three rotations. T
// and T_DAG differ here only in id and name.
constexpr GateInfo kRotationGates[] = {
    rotation(G::T, "T", F::T_GATE, kSingle, 'Z', 1, 0, {}),
    rotation(G::T_DAG, "T_DAG", F::T_GATE, kSingle, 'Z', 1, 0, {}),
    rotation(G::R_X, "R_X", F::ROTATION_1, kSingle, 'X', 1, 1, kAlpha),
    rotation(G::R_Y, "R_Y", F::ROTATION_1, kSingle, 'Y', 1, 1, kAlpha),
    rotation(G::R_Z, "R_Z", F::ROTATION_1, kSingle, 'Z', 1, 1, kAlpha),
    // Three rotations per target: Z, Y, Z.
    rotation(G::U3, "U3", F::U3, kSingle, 0, 3, 3, "theta, phi, lambda"),
    rotation(G::R_XX, "R_XX", F::ROTATION_2, kPair, 'X', 1, 1, kAlpha),
    rotation(G::R_YY, "R_YY", F::ROTATION_2, kPair, 'Y', 1, 1, kAlpha),
    rotation(G::R_ZZ, "R_ZZ", F::ROTATION_2, kPair, 'Z', 1, 1, kAlpha),
    rotation(G::R_PAULI, "R_PAULI", F::PAULI_ROTATION, GateArity::MULTI, 0, 1, 1, kAlpha),
};

}  // namespace

// The span views a static array, so it stays valid for the whole program.
std::span<const GateInfo> rotation_gate_data() { return kRotationGates; }

}  // namespace quarvo
