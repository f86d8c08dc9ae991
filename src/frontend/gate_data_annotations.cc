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

// I_ERROR and II_ERROR take any number of probabilities (stim's placeholders for custom noise).
constexpr GateInfo identity(GateType id, std::string_view name, GateArity arity, bool error = false) {
    GateInfo g = plain(id, name, GateFamily::IDENTITY, arity);
    g.is_identity = true;
    if (error) {
        g.max_args = kAnyArgCount;
        g.arg_kind = ArgKind::PROBABILITY;
    }
    return g;
}

constexpr GateInfo with_args(GateInfo g, uint8_t min_args, uint8_t max_args, ArgKind kind, std::string_view names) {
    g.min_args = min_args;
    g.max_args = max_args;
    g.arg_kind = kind;
    g.arg_names = names;
    return g;
}

constexpr GateInfo exp_val() {
    GateInfo g = plain(GateType::EXP_VAL, "EXP_VAL", GateFamily::EXP_VAL, GateArity::MULTI);
    g.mask_slots = 1;
    return g;
}

using G = GateType;
using F = GateFamily;

constexpr GateInfo kAnnotationGates[] = {
    identity(G::I, "I", GateArity::SINGLE),
    identity(G::II, "II", GateArity::PAIR),
    identity(G::I_ERROR, "I_ERROR", GateArity::SINGLE, true),
    identity(G::II_ERROR, "II_ERROR", GateArity::PAIR, true),
    with_args(plain(G::DETECTOR, "DETECTOR", F::DETECTOR, GateArity::ANNOTATION), 0, kAnyArgCount, ArgKind::NUMBER,
              "coordinates"),
    // Record targets, and Pauli targets whose product's value the observable includes (one mask slot).
    with_args(plain(G::OBSERVABLE_INCLUDE, "OBSERVABLE_INCLUDE", F::OBSERVABLE, GateArity::ANNOTATION), 1, 1,
              ArgKind::INDEX, "the observable index"),
    plain(G::TICK, "TICK", F::TICK, GateArity::ANNOTATION),
    exp_val(),
    with_args(plain(G::UNKNOWN, "UNKNOWN", F::UNKNOWN, GateArity::SINGLE), 0, kAnyArgCount, ArgKind::NUMBER, {}),
};

}  // namespace

std::span<const GateInfo> annotation_gate_data() { return kAnnotationGates; }

}  // namespace quarvo
