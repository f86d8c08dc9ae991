// Stochastic Pauli channels and readout noise. Each application is one noise site whose channels
// claim noise-channel mask slots: 1 for a single Pauli error, 3 for one-qubit channels, 15 for two-qubit ones.

#include "frontend/gate_table.h"

namespace quarvo {

namespace {

constexpr GateInfo noise(GateType id, std::string_view name, GateFamily family, GateArity arity, char pauli,
                         uint8_t channel_slots, int8_t num_args = -1, std::string_view arg_rule = {}) {
    return {.id = id, .name = name, .family = family, .arity = arity, .is_clifford = false,
            .is_measurement = false, .is_reset = false, .is_measure_reset = false, .is_identity = false,
            .is_noise = true, .pauli = pauli, .channel_slots = channel_slots, .num_args = num_args,
            .arg_rule = arg_rule};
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
    noise(G::PAULI_CHANNEL_1, "PAULI_CHANNEL_1", F::PAULI_CHANNEL_1, kSingle, 0, 3, 3, "exactly 3 arguments"),
    noise(G::PAULI_CHANNEL_2, "PAULI_CHANNEL_2", F::PAULI_CHANNEL_2, kPair, 0, 15, 15, "exactly 15 arguments"),
    // Flips measurement records; no Pauli, no channel slots.
    noise(G::READOUT_NOISE, "READOUT_NOISE", F::READOUT_NOISE, kSingle, 0, 0),
};

}  // namespace

std::span<const GateInfo> noise_gate_data() { return kNoiseGates; }

}  // namespace quarvo
