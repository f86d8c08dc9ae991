/*
 * Turns compiled instructions into one-line text and into named payload values. Both output paths
 * check that the opcode is known first, then switch on its operand shape. format_instruction
 * streams the name from kOpcodeNames (built from opcodes.def and indexed by opcode value), then
 * one writer per shape. payload_fields picks the field names per shape, with index_pair mapping
 * the two generic index slots to shape-specific names.
 */
#include "bytecode/instruction_text.h"

#include <array>
#include <ostream>
#include <sstream>
#include <string_view>

namespace quarvo {

namespace {

// Indexed by opcode value.
constexpr std::array<std::string_view, kNumOpcodes> kOpcodeNames = {
#define QUARVO_OPCODE(name, value, ...) #name,
#include "bytecode/opcodes.def"
#undef QUARVO_OPCODE
};

// ---- Operand text, one writer per operand shape -----------------------------------------------------

void write_axis(std::ostream &out, const Instruction &ins) { out << ins.axis_1; }

// The two axes print comma-separated, e.g. axes 0 and 4 give "0, 4".
void write_axis_pair(std::ostream &out, const Instruction &ins) { out << ins.axis_1 << ", " << ins.axis_2; }

void write_target_and_control_mask(std::ostream &out, const Instruction &ins) {
    // std::dec after the mask matters because stream base flags persist: without it, any later
    // integer written to the same stream would come out in hex.
    out << "target=" << ins.axis_1 << " ctrl_mask=0x" << std::hex << ins.mask << std::dec;
}

void write_control_and_target_mask(std::ostream &out, const Instruction &ins) {
    out << "ctrl=" << ins.axis_1 << " target_mask=0x" << std::hex << ins.mask << std::dec;
}

void write_axis_and_parity_mask(std::ostream &out, const Instruction &ins) {
    out << ins.axis_1 << " parity_mask=0x" << std::hex << ins.mask << std::dec;
}

void write_pauli_product(std::ostream &out, const Instruction &ins) {
    // Both masks print in hex within one std::hex span, so make_array_pauli_t(1, 0x6, 0x9) gives
    // "1 x_mask=0x6 z_mask=0x9".
    out << ins.axis_1 << " x_mask=0x" << std::hex << ins.mask << " z_mask=0x" << ins.z_mask << std::dec;
}

void write_axis_and_weight(std::ostream &out, const Instruction &ins) {
    // Default stream precision gives six significant digits, so a weight of 0.7071067811865476
    // prints as 0.707107 while 1e-20 keeps exponent form.
    out << ins.axis_1 << " z=(" << ins.weight_re << ", " << ins.weight_im << ")";
}

void write_axis_and_matrix(std::ostream &out, const Instruction &ins) {
    // Only the constant-pool index is printed, not the matrix it names.
    out << ins.axis_1 << " cp_idx=" << ins.cp_idx;
}

void write_axis_pair_and_matrix(std::ostream &out, const Instruction &ins) {
    out << ins.axis_1 << ", " << ins.axis_2 << " cp_idx=" << ins.cp_idx;
}

void write_measurement(std::ostream &out, const Instruction &ins) {
    out << ins.axis_1 << " -> rec[" << ins.classical_idx << "]";
    // Each flag adds its own suffix, invert before identity, so an instruction with both set ends
    // in "(invert) (identity)".
    if (ins.flags & FLAG_SIGN) {
        out << " (invert)";
    }
    if (ins.flags & FLAG_IDENTITY) {
        out << " (identity)";
    }
}

void write_swap_measurement(std::ostream &out, const Instruction &ins) {
    out << "swap(" << ins.axis_1 << "," << ins.axis_2 << ") meas_idx=" << ins.classical_idx;
    // This shape's sign suffix reads "(sign)", unlike the "(invert)" of the plain and parity
    // measurements.
    if (ins.flags & FLAG_SIGN) {
        out << " (sign)";
    }
}

void write_parity_measurement(std::ostream &out, const Instruction &ins) {
    // The parity mask here lives in z_mask, not mask, and the base goes back to decimal before the
    // record index is written.
    out << "pivot=" << ins.axis_1 << " top=" << ins.axis_2 << " parity_mask=0x" << std::hex << ins.z_mask << std::dec
        << " -> rec[" << ins.classical_idx << "]";
    if (ins.flags & FLAG_SIGN) {
        out << " (invert)";
    }
}

void write_conditional_pauli(std::ostream &out, const Instruction &ins) {
    // The pool index of the Pauli comes first, then the record slot that conditions it.
    out << "cp_mask=" << ins.cp_mask_idx << " if rec[" << ins.condition_idx << "]";
}

void write_noise_site(std::ostream &out, const Instruction &ins) { out << "cp_site=" << ins.noise_site_idx; }

// The end is printed as a 64-bit sum so a hand-built block near 2^32 does not wrap.
void write_noise_site_range(std::ostream &out, const Instruction &ins) {
    // Start 3 with count 3 prints "sites=[3..6)".
    out << "sites=[" << ins.start_site << ".." << (uint64_t{ins.start_site} + ins.count) << ")";
}

void write_readout_entry(std::ostream &out, const Instruction &ins) {
    out << "cp_entry=" << ins.readout_noise_idx;
}

void write_detector(std::ostream &out, const Instruction &ins) {
    out << "cp_targets=" << ins.target_list_index << " -> det[" << ins.detector_index << "]";
}

void write_observable(std::ostream &out, const Instruction &ins) {
    out << "cp_targets=" << ins.target_list_index << " -> obs[" << ins.observable_index << "]";
}

void write_exp_val_probe(std::ostream &out, const Instruction &ins) {
    out << "cp=" << ins.cp_exp_val_idx << " -> exp[" << ins.exp_val_idx << "]";
}

// Each case returns its writer's result, and there is no default. The caller must already have
// checked is_known_opcode, because operand_shape is only consulted here.
void write_operands(std::ostream &out, const Instruction &ins) {
    switch (operand_shape(ins.op())) {
        case OperandShape::AXIS: return write_axis(out, ins);
        case OperandShape::AXIS_PAIR: return write_axis_pair(out, ins);
        case OperandShape::TARGET_AND_CONTROL_MASK: return write_target_and_control_mask(out, ins);
        case OperandShape::CONTROL_AND_TARGET_MASK: return write_control_and_target_mask(out, ins);
        case OperandShape::AXIS_AND_WEIGHT: return write_axis_and_weight(out, ins);
        case OperandShape::AXIS_AND_MATRIX: return write_axis_and_matrix(out, ins);
        case OperandShape::AXIS_PAIR_AND_MATRIX: return write_axis_pair_and_matrix(out, ins);
        case OperandShape::MEASUREMENT: return write_measurement(out, ins);
        case OperandShape::SWAP_MEASUREMENT: return write_swap_measurement(out, ins);
        case OperandShape::CONDITIONAL_PAULI: return write_conditional_pauli(out, ins);
        case OperandShape::NOISE_SITE: return write_noise_site(out, ins);
        case OperandShape::NOISE_SITE_RANGE: return write_noise_site_range(out, ins);
        case OperandShape::READOUT_ENTRY: return write_readout_entry(out, ins);
        case OperandShape::DETECTOR: return write_detector(out, ins);
        case OperandShape::OBSERVABLE: return write_observable(out, ins);
        case OperandShape::EXP_VAL_PROBE: return write_exp_val_probe(out, ins);
        case OperandShape::AXIS_AND_PARITY_MASK: return write_axis_and_parity_mask(out, ins);
        case OperandShape::PAULI_PRODUCT: return write_pauli_product(out, ins);
        case OperandShape::PARITY_MEASUREMENT: return write_parity_measurement(out, ins);
    }
}

// ---- Payload fields ---------------------------------------------------------------------------------

PayloadField integer_field(const char *name, uint64_t value) { return {name, false, value, 0.0}; }

// The unused member of the pair is zeroed, so is_real alone says which value counts.
PayloadField real_field(const char *name, double value) { return {name, true, 0, value}; }

// index_1 and index_2 under their names for this shape.
std::vector<PayloadField> index_pair(const Instruction &ins, const char *first, const char *second) {
    // For a measurement shape, for example, index_1 appears as "classical_idx" and index_2 as
    // "expected_val".
    return {integer_field(first, ins.index_1), integer_field(second, ins.index_2)};
}

}  // namespace

std::string opcode_to_str(Opcode op) {
    // Narrowing to a byte before the check means any out-of-table value, such as kNumOpcodes or
    // 255, gives "UNKNOWN" instead of indexing past kOpcodeNames.
    const uint8_t k = static_cast<uint8_t>(op);
    return is_known_opcode(k) ? std::string(kOpcodeNames[k]) : std::string("UNKNOWN");
}

std::string format_instruction(const Instruction &ins) {
    std::ostringstream out;
    // The space is written before the known-opcode check, so an unknown opcode still yields
    // "UNKNOWN " with its trailing space.
    out << opcode_to_str(ins.op()) << ' ';
    if (is_known_opcode(ins.opcode)) {
        write_operands(out, ins);
    }
    return out.str();
}

std::vector<PayloadField> payload_fields(const Instruction &ins) {
    // Checked before operand_shape is called, so an unknown opcode never reaches the shape table
    // and yields no fields.
    if (!is_known_opcode(ins.opcode)) {
        return {};
    }
    switch (operand_shape(ins.op())) {
        // These shapes give no fields beyond opcode, axes and flags, so the list is empty.
        case OperandShape::AXIS:
        case OperandShape::AXIS_PAIR:
        case OperandShape::AXIS_PAIR_AND_MATRIX:
            return {};
        case OperandShape::TARGET_AND_CONTROL_MASK:
        case OperandShape::CONTROL_AND_TARGET_MASK:
        // All three mask-carrying single-mask shapes expose it under the same name "mask".
        case OperandShape::AXIS_AND_PARITY_MASK:
            return {integer_field("mask", ins.mask)};
        case OperandShape::AXIS_AND_WEIGHT:
            return {real_field("weight_re", ins.weight_re), real_field("weight_im", ins.weight_im)};
        case OperandShape::PAULI_PRODUCT:
            // The X mask is stored in the shared mask field, so it is renamed here to match the
            // text form.
            return {integer_field("x_mask", ins.mask), integer_field("z_mask", ins.z_mask)};
        case OperandShape::PARITY_MEASUREMENT:
            // The parity mask comes from z_mask but is exposed as "mask", after the record slot.
            return {integer_field("classical_idx", ins.classical_idx), integer_field("mask", ins.z_mask)};
        case OperandShape::AXIS_AND_MATRIX:
            return {integer_field("cp_idx", ins.cp_idx)};
        case OperandShape::MEASUREMENT:
        case OperandShape::SWAP_MEASUREMENT:
            return index_pair(ins, "classical_idx", "expected_val");
        case OperandShape::CONDITIONAL_PAULI:
            return index_pair(ins, "cp_mask_idx", "condition_idx");
        case OperandShape::NOISE_SITE:
            return {integer_field("noise_site_idx", ins.noise_site_idx)};
        case OperandShape::NOISE_SITE_RANGE:
            return index_pair(ins, "start_site", "count");
        case OperandShape::READOUT_ENTRY:
            return {integer_field("readout_noise_idx", ins.readout_noise_idx)};
        case OperandShape::DETECTOR:
            return index_pair(ins, "target_list_index", "detector_index");
        case OperandShape::OBSERVABLE:
            return index_pair(ins, "target_list_index", "observable_index");
        case OperandShape::EXP_VAL_PROBE:
            return index_pair(ins, "cp_exp_val_idx", "exp_val_idx");
    }
    // Reached only if operand_shape returns a value none of the cases list.
    return {};
}

}  // namespace quarvo
