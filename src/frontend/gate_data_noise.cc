// Stochastic Pauli channels and readout noise. Each application is one noise site whose channels
// claim noise-channel mask slots: 1 for a single Pauli error, 3 for one-qubit channels, 15 for two-qubit ones.

#include "frontend/gate_table.h"

namespace quarvo {

namespace {

constexpr GateInfo noise(GateType id, std::string_view name, GateFamily family, GateArity arity, char pauli,
                         uint8_t channel_slots, uint8_t num_args = 1, std::string_view arg_names = "p") {
    return {.id = id, .name = name, .family = family, .arity = arity, .is_clifford = false,
            .is_measurement = false, .is_reset = false, .is_measure_reset = false, .is_identity = false,
            .is_noise = true, .pauli = pauli, .channel_slots = channel_slots, .min_args = num_args,
            .max_args = num_args,
            .arg_kind = num_args == 1 ? ArgKind::PROBABILITY : ArgKind::DISJOINT_PROBABILITIES,
            .arg_names = arg_names};
}

using G = GateType;
using F = GateFamily;
constexpr GateArity kSingle = GateArity::SINGLE;
constexpr GateArity kPair = GateArity::PAIR;

constexpr GateInfo kNoiseGates[] = {
    noise(G::X_ERROR, "X_ERROR", F::PAULI_ERROR, kSingle, 'X', 1),
    noise(G::Y_ERROR, "Y_ERROR", F::PAULI_ERROR, kSingle, 'Y', 1),
    noise(G::Z_ERROR, "Z_ERROR", F::PAULI_ERROR, kSingle, 'Z', 1),
    noise(G::DEPOLARIZE1, "DEPOLARIZE1", F::DEPOLARIZE1, kSingle, 0, 3),
    noise(G::DEPOLARIZE2, "DEPOLARIZE2", F::DEPOLARIZE2, kPair, 0, 15),
    noise(G::PAULI_CHANNEL_1, "PAULI_CHANNEL_1", F::PAULI_CHANNEL_1, kSingle, 0, 3, 3, "p_x, p_y, p_z"),
    noise(G::PAULI_CHANNEL_2, "PAULI_CHANNEL_2", F::PAULI_CHANNEL_2, kPair, 0, 15, 15, "p_ix, p_iy, ..., p_zz"),
    // Flips measurement records; no Pauli, no channel slots.
    noise(G::READOUT_NOISE, "READOUT_NOISE", F::READOUT_NOISE, kSingle, 0, 0),
    // One Pauli product per line. An ELSE_CORRELATED_ERROR adds its product to the site of the E it follows:
    // outcomes of a chain E(p1) A, ELSE(p2) B are exclusive, A with p1 and B with (1 - p1) p2.
    noise(G::E, "E", F::CORRELATED_ERROR, GateArity::MULTI, 0, 1),
    noise(G::ELSE_CORRELATED_ERROR, "ELSE_CORRELATED_ERROR", F::CORRELATED_ERROR, GateArity::MULTI, 0, 1),
};

}  // namespace

std::span<const GateInfo> noise_gate_data() { return kNoiseGates; }

}  // namespace quarvo
