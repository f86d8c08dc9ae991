/*
 * Builds bytecode instructions and answers opcode lookups. Every public builder goes through the
 * private helpers one_axis, two_axes, two_indices or phase, and each of those starts from blank.
 * So every built instruction begins fully zeroed, then sets its opcode and the operand fields it
 * uses. Equality compares raw bytes, and it relies on that zeroing: two instructions with the same
 * fields compare equal only if their unused fields and padding match as well. opcode_info,
 * operand_shape and forced_twin all read one static table indexed by the opcode's numeric value.
 */
#include "bytecode/instruction.h"

#include <cstring>

namespace quarvo {

namespace {

// Every builder starts here, so padding and unused operands are zero.
Instruction blank(Opcode op) {
    Instruction ins;
    // Zeroing the whole object, padding included, is what lets operator== compare with memcmp.
    // Without it, leftover padding bytes could make equal instructions differ.
    std::memset(&ins, 0, sizeof(ins));
    ins.opcode = static_cast<uint8_t>(op);
    return ins;
}

Instruction one_axis(Opcode op, uint16_t a) { return make_axis_instruction(op, a); }

Instruction two_axes(Opcode op, uint16_t a, uint16_t b) { return make_axis_pair_instruction(op, a, b); }

Instruction two_indices(Opcode op, uint32_t first, uint32_t second) {
    return make_index_pair_instruction(op, first, second);
}

Instruction phase(Opcode op, uint16_t a, double re, double im) {
    // axis_1 is set first and the complex weight then goes into weight_re and weight_im;
    // OP_ARRAY_ROT and OP_EXPAND_ROT both come through here.
    Instruction ins = one_axis(op, a);
    ins.weight_re = re;
    ins.weight_im = im;
    return ins;
}

}  // namespace

// Indexes the table by the opcode's numeric value, so the table needs an entry at every opcode
// position.
const OpcodeInfo &opcode_info(Opcode op) { return kOpcodeInfo[static_cast<size_t>(op)]; }

OperandShape operand_shape(Opcode op) { return opcode_info(op).shape; }

Opcode forced_twin(Opcode op) { return opcode_info(op).forced_twin; }

Instruction make_axis_instruction(Opcode op, uint16_t a) {
    Instruction ins = blank(op);
    ins.axis_1 = a;
    return ins;
}

Instruction make_axis_pair_instruction(Opcode op, uint16_t a, uint16_t b) {
    Instruction ins = blank(op);
    ins.axis_1 = a;
    ins.axis_2 = b;
    return ins;
}

Instruction make_index_pair_instruction(Opcode op, uint32_t first, uint32_t second) {
    Instruction ins = blank(op);
    ins.index_1 = first;
    ins.index_2 = second;
    return ins;
}

// Compares every byte, so equal instructions must also agree on operands their opcode ignores;
// builders keep those zero.
bool operator==(const Instruction &a, const Instruction &b) { return std::memcmp(&a, &b, sizeof(Instruction)) == 0; }

Instruction make_frame_cnot(uint16_t control, uint16_t target) {
    return two_axes(Opcode::OP_FRAME_CNOT, control, target);
}
Instruction make_frame_cz(uint16_t a, uint16_t b) { return two_axes(Opcode::OP_FRAME_CZ, a, b); }
Instruction make_frame_h(uint16_t a) { return one_axis(Opcode::OP_FRAME_H, a); }
Instruction make_frame_s(uint16_t a) { return one_axis(Opcode::OP_FRAME_S, a); }
Instruction make_frame_s_dag(uint16_t a) { return one_axis(Opcode::OP_FRAME_S_DAG, a); }
Instruction make_frame_swap(uint16_t a, uint16_t b) { return two_axes(Opcode::OP_FRAME_SWAP, a, b); }

Instruction make_array_cnot(uint16_t control, uint16_t target) {
    return two_axes(Opcode::OP_ARRAY_CNOT, control, target);
}
Instruction make_array_cz(uint16_t a, uint16_t b) { return two_axes(Opcode::OP_ARRAY_CZ, a, b); }
Instruction make_array_swap(uint16_t a, uint16_t b) { return two_axes(Opcode::OP_ARRAY_SWAP, a, b); }

Instruction make_array_multi_cnot(uint16_t target, uint64_t mask) {
    // The target goes in axis_1 and the controls in mask; the multi CZ builder does the same with
    // its shared axis and partners.
    Instruction ins = one_axis(Opcode::OP_ARRAY_MULTI_CNOT, target);
    ins.mask = mask;
    return ins;
}

Instruction make_array_multi_cz(uint16_t control, uint64_t mask) {
    Instruction ins = one_axis(Opcode::OP_ARRAY_MULTI_CZ, control);
    ins.mask = mask;
    return ins;
}

Instruction make_array_h(uint16_t a) { return one_axis(Opcode::OP_ARRAY_H, a); }
Instruction make_array_s(uint16_t a) { return one_axis(Opcode::OP_ARRAY_S, a); }
Instruction make_array_s_dag(uint16_t a) { return one_axis(Opcode::OP_ARRAY_S_DAG, a); }
Instruction make_array_t(uint16_t a) { return one_axis(Opcode::OP_ARRAY_T, a); }
Instruction make_array_t_dag(uint16_t a) { return one_axis(Opcode::OP_ARRAY_T_DAG, a); }
Instruction make_array_rot(uint16_t a, double re, double im) { return phase(Opcode::OP_ARRAY_ROT, a, re, im); }

Instruction make_array_parity_t(uint16_t a, uint64_t others) {
    Instruction ins = one_axis(Opcode::OP_ARRAY_PARITY_T, a);
    // Drops the gate's own axis from the others, e.g. a = 2 with others 0b111 gives mask 0b011.
    ins.mask = others & ~(uint64_t{1} << (a % 64));
    return ins;
}

Instruction make_array_pauli_t(uint16_t a, uint64_t x, uint64_t z) {
    Instruction ins = one_axis(Opcode::OP_ARRAY_PAULI_T, a);
    // The x and z sets go to separate fields, mask and z_mask.
    ins.mask = x;
    ins.z_mask = z;
    return ins;
}

Instruction make_array_pauli_t_dag(uint16_t a, uint64_t x, uint64_t z) {
    Instruction ins = one_axis(Opcode::OP_ARRAY_PAULI_T_DAG, a);
    ins.mask = x;
    ins.z_mask = z;
    return ins;
}

Instruction make_array_parity_t_dag(uint16_t a, uint64_t others) {
    Instruction ins = one_axis(Opcode::OP_ARRAY_PARITY_T_DAG, a);
    ins.mask = others & ~(uint64_t{1} << (a % 64));
    return ins;
}

Instruction make_array_u2(uint16_t a, uint32_t idx) {
    Instruction ins = one_axis(Opcode::OP_ARRAY_U2, a);
    ins.cp_idx = idx;
    return ins;
}

Instruction make_array_u4(uint16_t a, uint16_t b, uint32_t idx) {
    Instruction ins = two_axes(Opcode::OP_ARRAY_U4, a, b);
    ins.cp_idx = idx;
    return ins;
}

Instruction make_expand(uint16_t a) { return one_axis(Opcode::OP_EXPAND, a); }
Instruction make_expand_t(uint16_t a) { return one_axis(Opcode::OP_EXPAND_T, a); }
Instruction make_expand_t_dag(uint16_t a) { return one_axis(Opcode::OP_EXPAND_T_DAG, a); }
Instruction make_expand_rot(uint16_t a, double re, double im) { return phase(Opcode::OP_EXPAND_ROT, a, re, im); }

Instruction make_meas(Opcode op, uint16_t a, uint32_t slot, bool sign) {
    Instruction ins = one_axis(op, a);
    ins.classical_idx = slot;
    ins.flags = sign ? FLAG_SIGN : 0;
    return ins;
}

Instruction make_swap_meas_interfere(uint16_t a, uint16_t b, uint32_t slot, bool sign) {
    Instruction ins = two_axes(Opcode::OP_SWAP_MEAS_INTERFERE, a, b);
    ins.classical_idx = slot;
    ins.flags = sign ? FLAG_SIGN : 0;
    return ins;
}

Instruction make_meas_active_parity(uint16_t pivot, uint16_t top, uint64_t others, uint32_t slot, bool sign) {
    // Reuses the swap-measure layout, so pivot, top, slot and sign land in the same fields. Only
    // the opcode is replaced, and z_mask gains the others minus the pivot's bit.
    Instruction ins = make_swap_meas_interfere(pivot, top, slot, sign);
    ins.opcode = static_cast<uint8_t>(Opcode::OP_MEAS_ACTIVE_PARITY);
    ins.z_mask = others & ~(uint64_t{1} << (pivot % 64));
    return ins;
}

Instruction make_apply_pauli(uint32_t mask_idx, uint32_t condition) {
    return two_indices(Opcode::OP_APPLY_PAULI, mask_idx, condition);
}
// A single noise site keeps its second index zero; a noise block keeps its count there instead.
Instruction make_noise(uint32_t site) { return two_indices(Opcode::OP_NOISE, site, 0); }
Instruction make_noise_block(uint32_t start, uint32_t count) {
    return two_indices(Opcode::OP_NOISE_BLOCK, start, count);
}
Instruction make_readout_noise(uint32_t entry) { return two_indices(Opcode::OP_READOUT_NOISE, entry, 0); }

Instruction make_detector(uint32_t list, uint32_t detector, ExpectedParity p) {
    Instruction ins = two_indices(Opcode::OP_DETECTOR, list, detector);
    // Only ExpectedParity::One sets a flag; any other value leaves flags at zero.
    ins.flags = p == ExpectedParity::One ? FLAG_EXPECT_ONE : 0;
    return ins;
}

Instruction make_postselect(uint32_t list, uint32_t detector, ExpectedParity p) {
    Instruction ins = two_indices(Opcode::OP_POSTSELECT, list, detector);
    ins.flags = p == ExpectedParity::One ? FLAG_EXPECT_ONE : 0;
    return ins;
}

Instruction make_observable(uint32_t list, uint32_t observable) {
    return two_indices(Opcode::OP_OBSERVABLE, list, observable);
}
Instruction make_exp_val(uint32_t mask_idx, uint32_t probe) {
    return two_indices(Opcode::OP_EXP_VAL, mask_idx, probe);
}

}  // namespace quarvo
