/*
 * Reads an instruction's operands through its opcode table row: how many axis operands its shape
 * has, which measurement slot it writes, which record slots it reads and which noise sites it may
 * fault. Each lookup first checks the row and returns an empty result (nullopt, an empty span or a
 * value-initialised range) for an opcode that does none of that, so callers may pass any
 * instruction. The READOUT_ENTRY, DETECTOR and OBSERVABLE lookups go through the program's
 * constant pool, because those instructions hold a pool index rather than the slots themselves.
 */
#include "bytecode/instruction_operands.h"

#include "hir/hir_module.h"

namespace quarvo {

// Counts follow the field lists in the OperandShape comments; the return after the switch is
// reached only for a byte outside the enumerators.
uint32_t axis_operand_count(OperandShape shape) {
    switch (shape) {
        case OperandShape::AXIS:
        case OperandShape::TARGET_AND_CONTROL_MASK:
        case OperandShape::CONTROL_AND_TARGET_MASK:
        case OperandShape::AXIS_AND_PARITY_MASK:
        case OperandShape::PAULI_PRODUCT:
        case OperandShape::AXIS_AND_WEIGHT:
        case OperandShape::AXIS_AND_MATRIX:
        case OperandShape::MEASUREMENT:
            return 1;
        case OperandShape::AXIS_PAIR:
        case OperandShape::AXIS_PAIR_AND_MATRIX:
        case OperandShape::SWAP_MEASUREMENT:
        case OperandShape::PARITY_MEASUREMENT:
            return 2;
        case OperandShape::CONDITIONAL_PAULI:
        case OperandShape::NOISE_SITE:
        case OperandShape::NOISE_SITE_RANGE:
        case OperandShape::READOUT_ENTRY:
        case OperandShape::DETECTOR:
        case OperandShape::OBSERVABLE:
        case OperandShape::EXP_VAL_PROBE:
            return 0;
    }
    return 0;
}

// A readout-noise instruction holds only its readout_noise entry, so its slot is that entry's
// meas_idx; every other measurement writer keeps the slot in classical_idx (index_1).
std::optional<uint32_t> written_measurement_slot(const CompiledModule &program, const Instruction &ins) {
    const OpcodeInfo &info = opcode_info(ins.op());
    if (info.writes != RecordKind::MEASUREMENT) {
        return std::nullopt;
    }
    if (info.shape == OperandShape::READOUT_ENTRY) {
        return program.constant_pool.readout_noise[ins.readout_noise_idx].meas_idx;
    }
    return ins.classical_idx;
}

// The CONDITIONAL_PAULI span points at condition_idx inside `ins` itself, so it is valid only
// while `ins` lives; detector and observable spans point into the constant pool's target lists.
std::span<const uint32_t> read_record_slots(const CompiledModule &program, const Instruction &ins) {
    const OpcodeInfo &info = opcode_info(ins.op());
    if (!info.reads_records) {
        return {};
    }
    const ConstantPool &pool = program.constant_pool;
    switch (info.shape) {
        case OperandShape::CONDITIONAL_PAULI: return {&ins.condition_idx, 1};
        case OperandShape::DETECTOR: return pool.detector_targets[ins.target_list_index];
        case OperandShape::OBSERVABLE: return pool.observable_targets[ins.target_list_index];
        // Every shape is listed, with no default, so the switch names each shape explicitly.
        case OperandShape::AXIS:
        case OperandShape::AXIS_PAIR:
        case OperandShape::TARGET_AND_CONTROL_MASK:
        case OperandShape::CONTROL_AND_TARGET_MASK:
        case OperandShape::AXIS_AND_PARITY_MASK:
        case OperandShape::PAULI_PRODUCT:
        case OperandShape::AXIS_AND_WEIGHT:
        case OperandShape::AXIS_AND_MATRIX:
        case OperandShape::AXIS_PAIR_AND_MATRIX:
        case OperandShape::MEASUREMENT:
        case OperandShape::SWAP_MEASUREMENT:
        case OperandShape::PARITY_MEASUREMENT:
        case OperandShape::NOISE_SITE:
        case OperandShape::NOISE_SITE_RANGE:
        case OperandShape::READOUT_ENTRY:
        case OperandShape::EXP_VAL_PROBE:
            break;
    }
    return {};
}

// The range is half-open: a site block starting at 3 with count 4 gives {3, 7}, sites 3 to 6, and
// single site 11 gives {11, 12}. The end is widened to 64 bits so start plus count cannot wrap:
// 0xFFFFFFFF + 1 gives 2^32.
NoiseSiteRange noise_site_range(const Instruction &ins) {
    const OpcodeInfo &info = opcode_info(ins.op());
    if (info.draws != Draws::FAULT) {
        return {};
    }
    if (info.shape == OperandShape::NOISE_SITE_RANGE) {
        return {ins.start_site, uint64_t{ins.start_site} + ins.count};
    }
    return {ins.noise_site_idx, uint64_t{ins.noise_site_idx} + 1};
}

}  // namespace quarvo
