#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarvo {

// Values index the gate table and are visible to Python; never renumber (new gates go at the end).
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
    SPP, SPP_DAG,
    E, ELSE_CORRELATED_ERROR,
};

inline constexpr size_t kNumGateTypes = 89;

enum class GateArity : uint8_t {
    SINGLE = 0,      // one node per target
    PAIR = 1,        // one node per target pair
    MULTI = 2,       // Pauli products, parsed by dedicated routines
    ANNOTATION = 3,  // DETECTOR, OBSERVABLE_INCLUDE, TICK
};

// What the trace does with a gate: one handler per family. Gates of a family differ only by the fields
// of their records (basis letter, slot counts).
enum class GateFamily : uint8_t {
    CLIFFORD_1,            // single-qubit Clifford, absorbed into the tableau
    CLIFFORD_2,            // two-qubit Clifford (CX, CY, CZ also take a record control)
    PAULI_PRODUCT_CLIFFORD,  // SPP, SPP_DAG: quarter-turn rotation about a Pauli product
    T_GATE,                // T, T_DAG
    ROTATION_1,            // R_X, R_Y, R_Z about `pauli`
    U3,
    ROTATION_2,            // R_XX, R_YY, R_ZZ about `pauli` on both targets
    PAULI_ROTATION,        // R_PAULI
    MEASURE,               // M, MX, MY in basis `pauli`
    MEASURE_RESET,         // MR, MRX, MRY
    RESET,                 // R, RX, RY
    PRODUCT_MEASURE,       // MPP
    PAIR_MEASURE,          // MXX, MYY, MZZ: rewritten as MPP by the parser
    PAD,                   // MPAD
    IDENTITY,              // I, II, I_ERROR, II_ERROR: validated and dropped by the parser
    PAULI_ERROR,           // X_ERROR, Y_ERROR, Z_ERROR
    DEPOLARIZE1,
    DEPOLARIZE2,
    PAULI_CHANNEL_1,
    PAULI_CHANNEL_2,
    READOUT_NOISE,
    DETECTOR,
    OBSERVABLE,
    TICK,
    EXP_VAL,
    UNKNOWN,
    CORRELATED_ERROR,  // E, ELSE_CORRELATED_ERROR: a Pauli product; an ELSE extends the site of its chain
};

// What a gate's parenthesised arguments are, for the checks every gate shares.
enum class ArgKind : uint8_t {
    NONE,                    // takes none (max_args is 0)
    NUMBER,                  // any value (DETECTOR coordinates, TICK)
    ANGLE,                   // finite, in half-turns
    PROBABILITY,             // each from 0 to 1
    DISJOINT_PROBABILITIES,  // each from 0 to 1, summing to at most 1
    INDEX,                   // OBSERVABLE_INCLUDE: an integer from 0 below 2^32 - 1
};

inline constexpr uint8_t kAnyArgCount = 255;  // max_args of gates without an upper bound

// One gate. Rows are defined by family in gate_data_*.cc and placed at their `id` in the table.
struct GateInfo {
    GateType id;
    std::string_view name;  // canonical name, used for lookup and in messages
    GateFamily family;
    GateArity arity;
    bool is_clifford;       // absorbed into the tableau by the trace
    bool is_measurement;    // writes measurement records
    bool is_reset;          // R, RX, RY
    bool is_measure_reset;  // MR, MRX, MRY
    bool is_identity;       // validated and dropped by the parser
    bool is_noise;          // stochastic Pauli channel (and READOUT_NOISE)
    // Pauli letter of the family's action: measured or reset basis, rotation axis, error Pauli,
    // pair-measurement letter; 0 when the family has none.
    char pauli = 0;
    // Pauli-mask slots the trace claims per application (per target of a SINGLE gate, per pair of a PAIR
    // gate, per node of a MULTI gate); the pre-trace count sums these.
    uint8_t mask_slots = 0;
    uint8_t channel_slots = 0;  // noise-channel mask slots per application
    // Pauli applied by a record control (CX, CY, CZ); 0 when the gate takes none.
    char feedback_pauli = 0;
    bool accepts_record_control = false;  // the parser accepts `rec[-k]` as first target (CX, CZ)
    // Parenthesised arguments: from min_args to max_args of them (kAnyArgCount: no upper bound), all of
    // `arg_kind`; `arg_names` names them in messages. Checked in one place, argument_problem().
    uint8_t min_args = 0;
    uint8_t max_args = 0;
    ArgKind arg_kind = ArgKind::NONE;
    std::string_view arg_names = {};
};

struct GateAlias {
    std::string_view name;
    GateType gate;
};

// The rows of each family, in GateType order within the family.
std::span<const GateInfo> clifford_gate_data();
std::span<const GateInfo> rotation_gate_data();
std::span<const GateInfo> collapsing_gate_data();
std::span<const GateInfo> noise_gate_data();
std::span<const GateInfo> annotation_gate_data();

// Every row at the index of its GateType (every index filled once; checked when first built).
const std::array<GateInfo, kNumGateTypes> &gate_table();
extern const std::array<GateAlias, 16> kGateAliases;

// Aliases first, then canonical names in GateType order; UNKNOWN when nothing matches (case-sensitive).
GateType parse_gate_name(std::string_view name);

// `gate` must be below kNumGateTypes.
inline const GateInfo &gate_info(GateType gate) { return gate_table()[static_cast<size_t>(gate)]; }

// What is wrong with `args` as the arguments of `info` (their count, then each value against the
// gate's ArgKind), or an empty string when nothing is. The parser and the check of decoded circuits
// both use it, so a gate's argument rule lives in its record alone.
std::string argument_problem(const GateInfo &info, std::span<const double> args);

// The shortest text that reads back as `v` ("0.1", "1.0000001", "nan", "-inf"), for messages.
std::string number_text(double v);

}  // namespace quarvo
