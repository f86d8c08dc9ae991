#include "frontend/gate_table.h"

namespace quarvo {

namespace {

constexpr GateInfo clifford1(std::string_view n) { return {GateArity::SINGLE, true, false, false, false, false, false, n}; }
constexpr GateInfo clifford2(std::string_view n) { return {GateArity::PAIR, true, false, false, false, false, false, n}; }
constexpr GateInfo plain(GateArity a, std::string_view n) { return {a, false, false, false, false, false, false, n}; }
constexpr GateInfo measure(GateArity a, std::string_view n) { return {a, false, true, false, false, false, false, n}; }
constexpr GateInfo measure_reset(std::string_view n) { return {GateArity::SINGLE, false, true, false, true, false, false, n}; }
constexpr GateInfo reset(std::string_view n) { return {GateArity::SINGLE, false, false, true, false, false, false, n}; }
constexpr GateInfo identity(GateArity a, std::string_view n) { return {a, false, false, false, false, true, false, n}; }
constexpr GateInfo noise(GateArity a, std::string_view n) { return {a, false, false, false, false, false, true, n}; }

constexpr GateArity S1 = GateArity::SINGLE;
constexpr GateArity P2 = GateArity::PAIR;

}  // namespace

const std::array<GateInfo, kNumGateTypes> kGateTable = {{
    clifford1("H"), clifford1("S"), clifford1("S_DAG"), clifford1("X"), clifford1("Y"), clifford1("Z"),
    clifford1("SQRT_X"), clifford1("SQRT_X_DAG"), clifford1("SQRT_Y"), clifford1("SQRT_Y_DAG"),
    clifford1("H_XY"), clifford1("H_YZ"), clifford1("H_NXY"), clifford1("H_NXZ"), clifford1("H_NYZ"),
    clifford1("C_XYZ"), clifford1("C_ZYX"), clifford1("C_NXYZ"), clifford1("C_NZYX"), clifford1("C_XNYZ"),
    clifford1("C_XYNZ"), clifford1("C_ZNYX"), clifford1("C_ZYNX"),
    plain(S1, "T"), plain(S1, "T_DAG"), plain(S1, "R_X"), plain(S1, "R_Y"), plain(S1, "R_Z"), plain(S1, "U3"),
    plain(P2, "R_XX"), plain(P2, "R_YY"), plain(P2, "R_ZZ"),
    plain(GateArity::MULTI, "R_PAULI"),
    clifford2("CX"), clifford2("CY"), clifford2("CZ"), clifford2("SWAP"), clifford2("ISWAP"),
    clifford2("ISWAP_DAG"), clifford2("SQRT_XX"), clifford2("SQRT_XX_DAG"), clifford2("SQRT_YY"),
    clifford2("SQRT_YY_DAG"), clifford2("SQRT_ZZ"), clifford2("SQRT_ZZ_DAG"), clifford2("CXSWAP"),
    clifford2("CZSWAP"), clifford2("SWAPCX"), clifford2("XCX"), clifford2("XCY"), clifford2("XCZ"),
    clifford2("YCX"), clifford2("YCY"), clifford2("YCZ"),
    measure(S1, "M"), measure(S1, "MX"), measure(S1, "MY"),
    measure_reset("MR"), measure_reset("MRX"),
    measure(GateArity::MULTI, "MPP"),
    measure(P2, "MXX"), measure(P2, "MYY"), measure(P2, "MZZ"),
    reset("R"), reset("RX"), reset("RY"),
    measure_reset("MRY"),
    measure(S1, "MPAD"),
    identity(S1, "I"), identity(P2, "II"), identity(S1, "I_ERROR"), identity(P2, "II_ERROR"),
    noise(S1, "X_ERROR"), noise(S1, "Y_ERROR"), noise(S1, "Z_ERROR"), noise(S1, "DEPOLARIZE1"),
    noise(P2, "DEPOLARIZE2"),
    noise(S1, "PAULI_CHANNEL_1"),
    noise(P2, "PAULI_CHANNEL_2"),
    noise(S1, "READOUT_NOISE"),
    plain(GateArity::ANNOTATION, "DETECTOR"), plain(GateArity::ANNOTATION, "OBSERVABLE_INCLUDE"),
    plain(GateArity::ANNOTATION, "TICK"),
    plain(GateArity::MULTI, "EXP_VAL"),
    plain(S1, "UNKNOWN"),
}};

const std::array<GateAlias, 15> kGateAliases = {{
    {"CNOT", GateType::CX},
    {"ZCX", GateType::CX},
    {"ZCY", GateType::CY},
    {"ZCZ", GateType::CZ},
    {"H_XZ", GateType::H},
    {"SQRT_Z", GateType::S},
    {"SQRT_Z_DAG", GateType::S_DAG},
    {"MZ", GateType::M},
    {"MRZ", GateType::MR},
    {"RZ", GateType::R},
    {"RXX", GateType::R_XX},
    {"RYY", GateType::R_YY},
    {"RZZ", GateType::R_ZZ},
    {"SWAPCZ", GateType::CZSWAP},
    {"U", GateType::U3},
}};

GateType parse_gate_name(std::string_view name) {
    for (const auto &alias : kGateAliases) {
        if (alias.name == name) {
            return alias.gate;
        }
    }
    for (size_t k = 0; k < static_cast<size_t>(GateType::UNKNOWN); ++k) {
        if (kGateTable[k].name == name) {
            return static_cast<GateType>(k);
        }
    }
    return GateType::UNKNOWN;
}

}  // namespace quarvo
