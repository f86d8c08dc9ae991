// Instructions without a quantum effect of their own: identities (validated and dropped by the parser),
// annotations, the expectation-value probe and the UNKNOWN placeholder of failed lookups.

#include "frontend/gate_table.h"

namespace quarvo {

namespace {

constexpr GateInfo plain(GateType id, std::string_view name, GateFamily family, GateArity arity) {
    return {.id = id, .name = name, .family = family, .arity = arity, .is_clifford = false,
            .is_measurement = false, .is_reset = false, .is_measure_reset = false, .is_identity = false,
            .is_noise = false};
}

constexpr GateInfo identity(GateType id, std::string_view name, GateArity arity) {
    GateInfo g = plain(id, name, GateFamily::IDENTITY, arity);
    g.is_identity = true;
    return g;
}

constexpr GateInfo exp_val() {
    GateInfo g = plain(GateType::EXP_VAL, "EXP_VAL", GateFamily::EXP_VAL, GateArity::MULTI);
    g.mask_slots = 1;
    g.num_args = 0;
    return g;
}

using G = GateType;
using F = GateFamily;

constexpr GateInfo kAnnotationGates[] = {
    identity(G::I, "I", GateArity::SINGLE),
    identity(G::II, "II", GateArity::PAIR),
    identity(G::I_ERROR, "I_ERROR", GateArity::SINGLE),
    identity(G::II_ERROR, "II_ERROR", GateArity::PAIR),
    plain(G::DETECTOR, "DETECTOR", F::DETECTOR, GateArity::ANNOTATION),
    plain(G::OBSERVABLE_INCLUDE, "OBSERVABLE_INCLUDE", F::OBSERVABLE, GateArity::ANNOTATION),
    plain(G::TICK, "TICK", F::TICK, GateArity::ANNOTATION),
    exp_val(),
    plain(G::UNKNOWN, "UNKNOWN", F::UNKNOWN, GateArity::SINGLE),
};

}  // namespace

std::span<const GateInfo> annotation_gate_data() { return kAnnotationGates; }

}  // namespace quarvo
