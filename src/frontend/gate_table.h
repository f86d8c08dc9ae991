#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quarvo {

// Values index kGateTable and are visible to Python; never renumber.
enum class GateType : uint16_t {
    H, S, S_DAG, X, Y, Z, SQRT_X, SQRT_X_DAG, SQRT_Y, SQRT_Y_DAG,
    H_XY, H_YZ, H_NXY, H_NXZ, H_NYZ, C_XYZ, C_ZYX, C_NXYZ, C_NZYX, C_XNYZ,
    C_XYNZ, C_ZNYX, C_ZYNX,
    T, T_DAG, R_X, R_Y, R_Z, U3,
    R_XX, R_YY, R_ZZ,
    R_PAULI,
    CX, CY, CZ, SWAP, ISWAP, ISWAP_DAG, SQRT_XX, SQRT_XX_DAG, SQRT_YY, SQRT_YY_DAG,
    SQRT_ZZ, SQRT_ZZ_DAG, CXSWAP, CZSWAP, SWAPCX, XCX, XCY, XCZ, YCX, YCY, YCZ,
    M, MX, MY,
    MR, MRX,
    MPP,
    MXX, MYY, MZZ,
    R, RX, RY,
    MRY,
    MPAD,
    I, II, I_ERROR, II_ERROR,
    X_ERROR, Y_ERROR, Z_ERROR, DEPOLARIZE1,
    DEPOLARIZE2,
    PAULI_CHANNEL_1,
    PAULI_CHANNEL_2,
    READOUT_NOISE,
    DETECTOR, OBSERVABLE_INCLUDE, TICK,
    EXP_VAL,
    UNKNOWN,  // result of a failed name lookup; never in a parsed circuit
};

inline constexpr size_t kNumGateTypes = 85;

enum class GateArity : uint8_t {
    SINGLE = 0,      // one node per target
    PAIR = 1,        // one node per target pair
    MULTI = 2,       // Pauli products, parsed by dedicated routines
    ANNOTATION = 3,  // DETECTOR, OBSERVABLE_INCLUDE, TICK
};

struct GateInfo {
    GateArity arity;
    bool is_clifford;       // absorbed into the tableau by the trace
    bool is_measurement;    // writes measurement records
    bool is_reset;          // R, RX, RY
    bool is_measure_reset;  // MR, MRX, MRY
    bool is_identity;       // validated and dropped by the parser
    bool is_noise;          // stochastic Pauli channel (and READOUT_NOISE)
    std::string_view name;  // canonical name, used for lookup and in messages
};

struct GateAlias {
    std::string_view name;
    GateType gate;
};

// Indexed by GateType.
extern const std::array<GateInfo, kNumGateTypes> kGateTable;
extern const std::array<GateAlias, 15> kGateAliases;

// Aliases first, then canonical names in table order; UNKNOWN when nothing matches (case-sensitive).
GateType parse_gate_name(std::string_view name);

// `gate` must be at most UNKNOWN.
inline const GateInfo &gate_info(GateType gate) { return kGateTable[static_cast<size_t>(gate)]; }

}  // namespace quarvo
