// Measurements and resets. A reset is a hidden measurement followed by a conditional correction, so
// resets and measure-resets claim two mask slots per target. A measurement's optional argument is the
// probability that its record is flipped; resets take none.

#include "frontend/gate_table.h"

namespace quarvo {

namespace {

constexpr GateInfo collapsing(GateType id, std::string_view name, GateFamily family, GateArity arity, char pauli,
                              uint8_t mask_slots) {
    const bool reset = family == GateFamily::RESET;
    return {.id = id, .name = name, .family = family, .arity = arity, .is_clifford = false,
            .is_measurement = !reset, .is_reset = reset, .is_measure_reset = family == GateFamily::MEASURE_RESET,
            .is_identity = false, .is_noise = false, .pauli = pauli, .mask_slots = mask_slots, .min_args = 0,
            .max_args = reset ? uint8_t{0} : uint8_t{1}, .arg_kind = reset ? ArgKind::NONE : ArgKind::PROBABILITY,
            .arg_names = reset ? std::string_view{} : std::string_view{"readout flip probability"}};
}

using G = GateType;
using F = GateFamily;
constexpr GateArity kSingle = GateArity::SINGLE;
constexpr GateArity kPair = GateArity::PAIR;

constexpr GateInfo kCollapsingGates[] = {
    collapsing(G::M, "M", F::MEASURE, kSingle, 'Z', 1),
    collapsing(G::MX, "MX", F::MEASURE, kSingle, 'X', 1),
    collapsing(G::MY, "MY", F::MEASURE, kSingle, 'Y', 1),
    collapsing(G::MR, "MR", F::MEASURE_RESET, kSingle, 'Z', 2),
    collapsing(G::MRX, "MRX", F::MEASURE_RESET, kSingle, 'X', 2),
    collapsing(G::MPP, "MPP", F::PRODUCT_MEASURE, GateArity::MULTI, 0, 1),
    collapsing(G::MXX, "MXX", F::PAIR_MEASURE, kPair, 'X', 0),
    collapsing(G::MYY, "MYY", F::PAIR_MEASURE, kPair, 'Y', 0),
    collapsing(G::MZZ, "MZZ", F::PAIR_MEASURE, kPair, 'Z', 0),
    collapsing(G::R, "R", F::RESET, kSingle, 'Z', 2),
    collapsing(G::RX, "RX", F::RESET, kSingle, 'X', 2),
    collapsing(G::RY, "RY", F::RESET, kSingle, 'Y', 2),
    collapsing(G::MRY, "MRY", F::MEASURE_RESET, kSingle, 'Y', 2),
    // An identity mask whose sign is the padded bit.
    collapsing(G::MPAD, "MPAD", F::PAD, kSingle, 0, 1),
};

}  // namespace

std::span<const GateInfo> collapsing_gate_data() { return kCollapsingGates; }

}  // namespace quarvo
