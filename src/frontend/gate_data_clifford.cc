// Clifford gates: absorbed into the trace's tableau, never emitted as operations.

#include "frontend/gate_table.h"

namespace quarvo {

namespace {

constexpr GateInfo clifford_1(GateType id, std::string_view name) {
    return {.id = id, .name = name, .family = GateFamily::CLIFFORD_1, .arity = GateArity::SINGLE,
            .is_clifford = true, .is_measurement = false, .is_reset = false, .is_measure_reset = false,
            .is_identity = false, .is_noise = false};
}

constexpr GateInfo clifford_2(GateType id, std::string_view name) {
    return {.id = id, .name = name, .family = GateFamily::CLIFFORD_2, .arity = GateArity::PAIR,
            .is_clifford = true, .is_measurement = false, .is_reset = false, .is_measure_reset = false,
            .is_identity = false, .is_noise = false};
}

// A controlled Pauli that may be classically controlled by a record: one mask slot per (record, qubit)
// pair. CY feedback is parsed nowhere, but a hand-built circuit may hold it; the trace refuses it.
constexpr GateInfo controlled_pauli(GateType id, std::string_view name, char pauli) {
    GateInfo g = clifford_2(id, name);
    g.feedback_pauli = pauli;
    g.accepts_record_control = pauli != 'Y';
    return g;
}

// SPP P = exp(-i (pi/4) P) and SPP_DAG P = exp(+i (pi/4) P), up to global phase, for each product P.
constexpr GateInfo pauli_product_clifford(GateType id, std::string_view name) {
    return {.id = id, .name = name, .family = GateFamily::PAULI_PRODUCT_CLIFFORD, .arity = GateArity::MULTI,
            .is_clifford = true, .is_measurement = false, .is_reset = false, .is_measure_reset = false,
            .is_identity = false, .is_noise = false};
}

using G = GateType;

constexpr GateInfo kCliffordGates[] = {
    clifford_1(G::H, "H"),
    clifford_1(G::S, "S"),
    clifford_1(G::S_DAG, "S_DAG"),
    clifford_1(G::X, "X"),
    clifford_1(G::Y, "Y"),
    clifford_1(G::Z, "Z"),
    clifford_1(G::SQRT_X, "SQRT_X"),
    clifford_1(G::SQRT_X_DAG, "SQRT_X_DAG"),
    clifford_1(G::SQRT_Y, "SQRT_Y"),
    clifford_1(G::SQRT_Y_DAG, "SQRT_Y_DAG"),
    clifford_1(G::H_XY, "H_XY"),
    clifford_1(G::H_YZ, "H_YZ"),
    clifford_1(G::H_NXY, "H_NXY"),
    clifford_1(G::H_NXZ, "H_NXZ"),
    clifford_1(G::H_NYZ, "H_NYZ"),
    clifford_1(G::C_XYZ, "C_XYZ"),
    clifford_1(G::C_ZYX, "C_ZYX"),
    clifford_1(G::C_NXYZ, "C_NXYZ"),
    clifford_1(G::C_NZYX, "C_NZYX"),
    clifford_1(G::C_XNYZ, "C_XNYZ"),
    clifford_1(G::C_XYNZ, "C_XYNZ"),
    clifford_1(G::C_ZNYX, "C_ZNYX"),
    clifford_1(G::C_ZYNX, "C_ZYNX"),
    controlled_pauli(G::CX, "CX", 'X'),
    controlled_pauli(G::CY, "CY", 'Y'),
    controlled_pauli(G::CZ, "CZ", 'Z'),
    clifford_2(G::SWAP, "SWAP"),
    clifford_2(G::ISWAP, "ISWAP"),
    clifford_2(G::ISWAP_DAG, "ISWAP_DAG"),
    clifford_2(G::SQRT_XX, "SQRT_XX"),
    clifford_2(G::SQRT_XX_DAG, "SQRT_XX_DAG"),
    clifford_2(G::SQRT_YY, "SQRT_YY"),
    clifford_2(G::SQRT_YY_DAG, "SQRT_YY_DAG"),
    clifford_2(G::SQRT_ZZ, "SQRT_ZZ"),
    clifford_2(G::SQRT_ZZ_DAG, "SQRT_ZZ_DAG"),
    clifford_2(G::CXSWAP, "CXSWAP"),
    clifford_2(G::CZSWAP, "CZSWAP"),
    clifford_2(G::SWAPCX, "SWAPCX"),
    clifford_2(G::XCX, "XCX"),
    clifford_2(G::XCY, "XCY"),
    clifford_2(G::XCZ, "XCZ"),
    clifford_2(G::YCX, "YCX"),
    clifford_2(G::YCY, "YCY"),
    clifford_2(G::YCZ, "YCZ"),
    pauli_product_clifford(G::SPP, "SPP"),
    pauli_product_clifford(G::SPP_DAG, "SPP_DAG"),
};

}  // namespace

std::span<const GateInfo> clifford_gate_data() { return kCliffordGates; }

}  // namespace quarvo
