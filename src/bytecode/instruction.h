#pragma once

// The VM's instruction set: opcodes, the fixed-size instruction record and its builders. Plain data and
// declarations only (the interpreter builds include it; rules in svm/README.md).

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quarvo {

// One byte per opcode, generated from the opcode table (bytecode/opcodes.def), whose row order is the
// numbering. The values are part of the program format (text forms, Python enumeration, dictionary
// forms); never renumber.
enum class Opcode : uint8_t {
#define QUARVO_OPCODE(name, value, ...) name = value,
#include "bytecode/opcodes.def"
#undef QUARVO_OPCODE
};

inline constexpr size_t kNumOpcodes = 0
#define QUARVO_OPCODE(name, value, ...) +1
#include "bytecode/opcodes.def"
#undef QUARVO_OPCODE
    ;

// The table lists every value once, in order from 0, so a value is also the row of the opcode.
consteval bool opcode_values_are_rows() {
    size_t row = 0;
    bool ok = true;
#define QUARVO_OPCODE(name, value, ...) ok = ok && (value) == row++;
#include "bytecode/opcodes.def"
#undef QUARVO_OPCODE
    return ok;
}
static_assert(opcode_values_are_rows(), "opcodes.def rows must hold the values 0, 1, 2, ... in order");

// Which Instruction fields an opcode uses; decides its text form and the payload keys of its dictionary
// form (bytecode/instruction_text.h). Opcodes of one shape share all of that.
enum class OperandShape : uint8_t {
    AXIS,                     // axis_1
    AXIS_PAIR,                // axis_1, axis_2
    TARGET_AND_CONTROL_MASK,  // axis_1 (target), mask (controls)
    CONTROL_AND_TARGET_MASK,  // axis_1 (control), mask (targets)
    AXIS_AND_WEIGHT,          // axis_1, weight_re, weight_im
    AXIS_AND_MATRIX,          // axis_1, cp_idx (u2_matrices)
    AXIS_PAIR_AND_MATRIX,     // axis_1, axis_2, cp_idx (u4_matrices)
    MEASUREMENT,              // axis_1, classical_idx, expected_val; FLAG_SIGN, FLAG_IDENTITY
    SWAP_MEASUREMENT,         // axis_1, axis_2, classical_idx, expected_val; FLAG_SIGN
    CONDITIONAL_PAULI,        // cp_mask_idx, condition_idx
    NOISE_SITE,               // noise_site_idx
    NOISE_SITE_RANGE,         // start_site, count
    READOUT_ENTRY,            // readout_noise_idx
    DETECTOR,                 // target_list_index, detector_index; FLAG_EXPECT_ONE
    OBSERVABLE,               // target_list_index, observable_index
    EXP_VAL_PROBE,            // cp_exp_val_idx, exp_val_idx
    AXIS_AND_PARITY_MASK,     // axis_1, mask (the product's other axes; never axis_1's bit)
    PAULI_PRODUCT,            // axis_1 (an X axis), mask (the X axes, axis_1 among them), z_mask (the Z axes)
    PARITY_MEASUREMENT,       // axis_1 (pivot), axis_2 (top), classical_idx, expected_val, z_mask (the product's
                              // other axes); FLAG_SIGN
};

// The opcode table's columns (bytecode/opcodes.def documents each value).
enum class ArrayUse : uint8_t {
    NONE,         // frame, gamma, records and noise only
    PERMUTATION,  // a GF(2)-linear relabelling of the basis
    EIGHTH_TURN,  // w^n on the amplitudes where one axis, or the parity of a set of axes, is 1
    EXPANSION,    // a new axis copying the stored half, times an eighth turn at most
    GENERAL,      // needs the array as it stands
};

enum class AxisRule : uint8_t {
    NO_AXES,  // the shape has no axis operand
    ANY,      // below num_qubits: dormant axes accepted
    ACTIVE,   // below the active rank k; a measurement that retires one measures k - 1
    NEXT,     // axis_1 == k: the axis an expansion activates
};

enum class RecordKind : uint8_t {
    NONE,
    MEASUREMENT,  // a measurement record slot
    DETECTOR,
    OBSERVABLE,
    EXP_VAL,
};

enum class Draws : uint8_t {
    NONE,
    OUTCOME,       // one draw for a measurement outcome, none when the dust rule decides
    READOUT_FLIP,  // exactly one draw
    FAULT,         // only at the faulty noise site
};

enum class FusionRole : uint8_t {
    NONE,
    ONE_AXIS,   // a one-axis gate the single-axis fusion replays
    AXIS_PAIR,  // a two-axis Clifford gate the tile fusion replays
};

enum class BatchSupport : uint8_t {
    SINGLE,  // only the per-shot interpreter runs it
    BATCH,   // the batched interpreter runs it too (a batch of shots in lockstep)
};

// Bits of the traits column.
inline constexpr uint8_t NO_TRAITS = 0;
inline constexpr uint8_t TRAIT_READS_RECORDS = 1u << 0;  // reads measurement records
inline constexpr uint8_t TRAIT_DISCARDS = 1u << 1;       // may end the shot as a failed post-selection
inline constexpr uint8_t TRAIT_INTERNAL = 1u << 2;       // never in a compiled, rewritten or unpickled program

// One row of the opcode table.
struct OpcodeInfo {
    OperandShape shape;
    Opcode forced_twin;  // the opcode itself when it has none
    ArrayUse array;
    int8_t rank_change;  // +1, 0 or -1
    AxisRule axes;
    RecordKind writes;
    Draws draws;
    bool reads_records;
    bool discards;
    bool internal;
    FusionRole fusion;
    double call_ns;       // cost model: per instruction
    double amplitude_ns;  // cost model: per amplitude of the 2^k array
    BatchSupport batched;
};

// Indexed by opcode value. Plain data, so the interpreter builds index it directly.
inline constexpr OpcodeInfo kOpcodeInfo[] = {
#define QUARVO_OPCODE(name, value, shape, forced_twin, handler, array, rank, axes, writes, draws, traits, fusion, \
                      call_ns, amplitude_ns, batched)                                                           \
    {OperandShape::shape, Opcode::forced_twin,  ArrayUse::array,                                                \
     rank,                AxisRule::axes,       RecordKind::writes,                                             \
     Draws::draws,        ((traits) & TRAIT_READS_RECORDS) != 0, ((traits) & TRAIT_DISCARDS) != 0,            \
     ((traits) & TRAIT_INTERNAL) != 0, FusionRole::fusion, call_ns, amplitude_ns, BatchSupport::batched},
#include "bytecode/opcodes.def"
#undef QUARVO_OPCODE
};
static_assert(sizeof(kOpcodeInfo) / sizeof(kOpcodeInfo[0]) == kNumOpcodes);

// True for the kNumOpcodes bytes the table defines.
inline constexpr bool is_known_opcode(uint8_t byte) { return byte < kNumOpcodes; }

// The row of `op`, which must be a known opcode.
const OpcodeInfo &opcode_info(Opcode op);

// The shape column of the opcode table. `op` must be a known opcode.
OperandShape operand_shape(Opcode op);

// The forced-twin column: the opcode that replays `op` with a prescribed outcome, or `op` itself when it
// has none. `op` must be a known opcode.
Opcode forced_twin(Opcode op);

// Bits of Instruction::flags; every other bit is 0.
inline constexpr uint8_t FLAG_SIGN = 1u << 0;        // (SWAP_)MEASUREMENT shapes: record the inverted outcome
inline constexpr uint8_t FLAG_IDENTITY = 1u << 2;    // dormant static ones: identity Pauli, the record is the sign
inline constexpr uint8_t FLAG_EXPECT_ONE = 1u << 3;  // DETECTOR shape: the detector record starts from 1

// Reference parity of a detector, taken by make_detector and make_postselect.
enum class ExpectedParity : uint8_t {
    Zero = 0,
    One = 1,
};

// One VM instruction. Builders zero the whole record first, so every field (and padding byte) an opcode
// does not use is 0 and two instructions built alike compare equal byte for byte. The operand slot is a
// union whose reading depends on the opcode's operand shape (named below); the index names are aliases of
// index_1 / index_2.
struct Instruction {
    uint8_t opcode;   // an Opcode value
    uint8_t flags;    // FLAG_* bits
    uint16_t axis_1;  // first VM axis
    uint16_t axis_2;  // second VM axis
    union {
        struct {
            uint32_t index_1;  // first 32-bit payload
            uint32_t index_2;  // second 32-bit payload
        };
        struct {
            uint32_t cp_idx;  // AXIS_AND_MATRIX: entry of u2_matrices; AXIS_PAIR_AND_MATRIX: of u4_matrices
        };
        struct {
            uint32_t classical_idx;  // (SWAP_)MEASUREMENT: measurement record slot
            uint32_t expected_val;   // (SWAP_)MEASUREMENT: always 0 as produced
        };
        struct {
            uint32_t cp_mask_idx;    // CONDITIONAL_PAULI: slot of cp_masks
            uint32_t condition_idx;  // CONDITIONAL_PAULI: controlling measurement record
        };
        struct {
            uint32_t noise_site_idx;  // NOISE_SITE: entry of noise_sites
        };
        struct {
            uint32_t start_site;  // NOISE_SITE_RANGE: first noise site
            uint32_t count;       // NOISE_SITE_RANGE: number of consecutive sites
        };
        struct {
            uint32_t readout_noise_idx;  // READOUT_ENTRY: entry of readout_noise
        };
        struct {
            uint32_t target_list_index;  // DETECTOR: entry of detector_targets; OBSERVABLE: of observable_targets
            union {
                uint32_t detector_index;    // DETECTOR: detector number
                uint32_t observable_index;  // OBSERVABLE: observable number
            };
        };
        struct {
            uint32_t cp_exp_val_idx;  // EXP_VAL_PROBE: slot of exp_val_masks
            uint32_t exp_val_idx;     // EXP_VAL_PROBE: probe number
        };
        uint64_t mask;     // *_MASK shapes: bit i stands for axis i
        double weight_re;  // AXIS_AND_WEIGHT: real part of the phase
    };
    union {
        double weight_im;  // AXIS_AND_WEIGHT: imaginary part of the phase; else 0
        uint64_t z_mask;   // PAULI_PRODUCT: the Z axes of the product; PARITY_MEASUREMENT: the axes besides the pivot
    };

    Opcode op() const { return static_cast<Opcode>(opcode); }
};

static_assert(std::is_trivially_copyable_v<Instruction>);
static_assert(std::is_standard_layout_v<Instruction>);
static_assert(sizeof(Instruction) == 24);
static_assert(alignof(Instruction) == 8);
static_assert(offsetof(Instruction, opcode) == 0);
static_assert(offsetof(Instruction, flags) == 1);
static_assert(offsetof(Instruction, axis_1) == 2);
static_assert(offsetof(Instruction, axis_2) == 4);
static_assert(offsetof(Instruction, index_1) == 8);
static_assert(offsetof(Instruction, index_2) == 12);
static_assert(offsetof(Instruction, mask) == 8);
static_assert(offsetof(Instruction, weight_re) == 8);
static_assert(offsetof(Instruction, weight_im) == 16);
static_assert(offsetof(Instruction, z_mask) == 16);

// Byte-wise equality; meaningful because builders zero every unused byte.
bool operator==(const Instruction &a, const Instruction &b);

// Builders: the only way instructions are created. Each returns a zeroed record with the named fields set.
Instruction make_frame_cnot(uint16_t control, uint16_t target);
Instruction make_frame_cz(uint16_t a, uint16_t b);
Instruction make_frame_h(uint16_t a);
Instruction make_frame_s(uint16_t a);
Instruction make_frame_s_dag(uint16_t a);
Instruction make_frame_swap(uint16_t a, uint16_t b);
Instruction make_array_cnot(uint16_t control, uint16_t target);
Instruction make_array_cz(uint16_t a, uint16_t b);
Instruction make_array_swap(uint16_t a, uint16_t b);
Instruction make_array_multi_cnot(uint16_t target, uint64_t mask);
Instruction make_array_multi_cz(uint16_t control, uint64_t mask);
Instruction make_array_h(uint16_t a);
Instruction make_array_s(uint16_t a);
Instruction make_array_s_dag(uint16_t a);
Instruction make_array_t(uint16_t a);
Instruction make_array_t_dag(uint16_t a);
Instruction make_array_rot(uint16_t a, double re, double im);
// T / T_DAG of the Z product on axis `a` and the axes of `others` (a's own bit is dropped).
Instruction make_array_parity_t(uint16_t a, uint64_t others);
Instruction make_array_parity_t_dag(uint16_t a, uint64_t others);
// T / T_DAG of the Hermitian Pauli i^|x & z| X^x Z^z on active axes; `a` is an axis of x.
Instruction make_array_pauli_t(uint16_t a, uint64_t x, uint64_t z);
Instruction make_array_pauli_t_dag(uint16_t a, uint64_t x, uint64_t z);
Instruction make_array_u2(uint16_t a, uint32_t idx);
Instruction make_array_u4(uint16_t a, uint16_t b, uint32_t idx);
Instruction make_expand(uint16_t a);
Instruction make_expand_t(uint16_t a);
Instruction make_expand_t_dag(uint16_t a);
Instruction make_expand_rot(uint16_t a, double re, double im);
// `op` is one of OP_MEAS_DORMANT_STATIC .. OP_MEAS_ACTIVE_INTERFERE.
Instruction make_meas(Opcode op, uint16_t a, uint32_t slot, bool sign);
Instruction make_swap_meas_interfere(uint16_t a, uint16_t b, uint32_t slot, bool sign);
// Z measurement of the product of `pivot` and the axes of `others` (pivot's bit dropped), retiring `top`.
Instruction make_meas_active_parity(uint16_t pivot, uint16_t top, uint64_t others, uint32_t slot, bool sign);
Instruction make_apply_pauli(uint32_t mask_idx, uint32_t condition);
Instruction make_noise(uint32_t site);
Instruction make_noise_block(uint32_t start, uint32_t count);
Instruction make_readout_noise(uint32_t entry);
Instruction make_detector(uint32_t list, uint32_t detector, ExpectedParity p);
Instruction make_postselect(uint32_t list, uint32_t detector, ExpectedParity p);
Instruction make_observable(uint32_t list, uint32_t observable);
Instruction make_exp_val(uint32_t mask_idx, uint32_t probe);

// Builders by operand layout, for any opcode: the named builders above are these with the opcode filled
// in. A new opcode can be built (in its tests, say) before it has a named builder.
Instruction make_axis_instruction(Opcode op, uint16_t a);
Instruction make_axis_pair_instruction(Opcode op, uint16_t a, uint16_t b);
Instruction make_index_pair_instruction(Opcode op, uint32_t first, uint32_t second);

}  // namespace quarvo
