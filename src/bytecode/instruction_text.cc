#include "bytecode/instruction_text.h"

#include <array>
#include <sstream>
#include <string_view>

namespace quarvo {

namespace {

// Indexed by opcode value.
constexpr std::array<std::string_view, kNumOpcodes> kOpcodeNames = {
    "OP_FRAME_CNOT",
    "OP_FRAME_CZ",
    "OP_FRAME_H",
    "OP_FRAME_S",
    "OP_FRAME_S_DAG",
    "OP_FRAME_SWAP",
    "OP_ARRAY_CNOT",
    "OP_ARRAY_CZ",
    "OP_ARRAY_SWAP",
    "OP_ARRAY_MULTI_CNOT",
    "OP_ARRAY_MULTI_CZ",
    "OP_ARRAY_H",
    "OP_ARRAY_S",
    "OP_ARRAY_S_DAG",
    "OP_ARRAY_T",
    "OP_ARRAY_T_DAG",
    "OP_ARRAY_ROT",
    "OP_ARRAY_U2",
    "OP_ARRAY_U4",
    "OP_EXPAND",
    "OP_EXPAND_T",
    "OP_EXPAND_T_DAG",
    "OP_EXPAND_ROT",
    "OP_MEAS_DORMANT_STATIC",
    "OP_MEAS_DORMANT_RANDOM",
    "OP_MEAS_ACTIVE_DIAGONAL",
    "OP_MEAS_ACTIVE_INTERFERE",
    "OP_SWAP_MEAS_INTERFERE",
    "OP_MEAS_DORMANT_STATIC_FORCED",
    "OP_MEAS_DORMANT_RANDOM_FORCED",
    "OP_MEAS_ACTIVE_DIAGONAL_FORCED",
    "OP_MEAS_ACTIVE_INTERFERE_FORCED",
    "OP_SWAP_MEAS_INTERFERE_FORCED",
    "OP_APPLY_PAULI",
    "OP_NOISE",
    "OP_NOISE_BLOCK",
    "OP_READOUT_NOISE",
    "OP_DETECTOR",
    "OP_POSTSELECT",
    "OP_OBSERVABLE",
    "OP_EXP_VAL",
};

}  // namespace

std::string opcode_to_str(Opcode op) {
    const size_t k = static_cast<size_t>(op);
    return k < kNumOpcodes ? std::string(kOpcodeNames[k]) : std::string("UNKNOWN");
}

std::string format_instruction(const Instruction &ins) {
    std::ostringstream out;
    out << opcode_to_str(ins.op()) << ' ';
    const unsigned a = ins.axis_1;
    const unsigned b = ins.axis_2;
    switch (ins.op()) {
        case Opcode::OP_FRAME_CNOT:
        case Opcode::OP_FRAME_CZ:
        case Opcode::OP_FRAME_SWAP:
        case Opcode::OP_ARRAY_CNOT:
        case Opcode::OP_ARRAY_CZ:
        case Opcode::OP_ARRAY_SWAP:
            out << a << ", " << b;
            break;
        case Opcode::OP_FRAME_H:
        case Opcode::OP_FRAME_S:
        case Opcode::OP_FRAME_S_DAG:
        case Opcode::OP_ARRAY_H:
        case Opcode::OP_ARRAY_S:
        case Opcode::OP_ARRAY_S_DAG:
        case Opcode::OP_ARRAY_T:
        case Opcode::OP_ARRAY_T_DAG:
        case Opcode::OP_EXPAND:
        case Opcode::OP_EXPAND_T:
        case Opcode::OP_EXPAND_T_DAG:
            out << a;
            break;
        case Opcode::OP_ARRAY_MULTI_CNOT:
            out << "target=" << a << " ctrl_mask=0x" << std::hex << ins.mask << std::dec;
            break;
        case Opcode::OP_ARRAY_MULTI_CZ:
            out << "ctrl=" << a << " target_mask=0x" << std::hex << ins.mask << std::dec;
            break;
        case Opcode::OP_ARRAY_ROT:
        case Opcode::OP_EXPAND_ROT:
            out << a << " z=(" << ins.weight_re << ", " << ins.weight_im << ")";
            break;
        case Opcode::OP_ARRAY_U2:
            out << a << " cp_idx=" << ins.cp_idx;
            break;
        case Opcode::OP_ARRAY_U4:
            out << a << ", " << b << " cp_idx=" << ins.cp_idx;
            break;
        case Opcode::OP_MEAS_DORMANT_STATIC:
        case Opcode::OP_MEAS_DORMANT_RANDOM:
        case Opcode::OP_MEAS_ACTIVE_DIAGONAL:
        case Opcode::OP_MEAS_ACTIVE_INTERFERE:
        case Opcode::OP_MEAS_DORMANT_STATIC_FORCED:
        case Opcode::OP_MEAS_DORMANT_RANDOM_FORCED:
        case Opcode::OP_MEAS_ACTIVE_DIAGONAL_FORCED:
        case Opcode::OP_MEAS_ACTIVE_INTERFERE_FORCED:
            out << a << " -> rec[" << ins.classical_idx << "]";
            if (ins.flags & FLAG_SIGN) {
                out << " (invert)";
            }
            if (ins.flags & FLAG_IDENTITY) {
                out << " (identity)";
            }
            break;
        case Opcode::OP_SWAP_MEAS_INTERFERE:
        case Opcode::OP_SWAP_MEAS_INTERFERE_FORCED:
            out << "swap(" << a << "," << b << ") meas_idx=" << ins.classical_idx;
            if (ins.flags & FLAG_SIGN) {
                out << " (sign)";
            }
            break;
        case Opcode::OP_APPLY_PAULI:
            out << "cp_mask=" << ins.cp_mask_idx << " if rec[" << ins.condition_idx << "]";
            break;
        case Opcode::OP_NOISE:
            out << "cp_site=" << ins.noise_site_idx;
            break;
        case Opcode::OP_NOISE_BLOCK:
            // The end is printed as a 64-bit sum so a hand-built block near 2^32 does not wrap.
            out << "sites=[" << ins.start_site << ".." << (uint64_t{ins.start_site} + ins.count) << ")";
            break;
        case Opcode::OP_READOUT_NOISE:
            out << "cp_entry=" << ins.readout_noise_idx;
            break;
        case Opcode::OP_DETECTOR:
        case Opcode::OP_POSTSELECT:
            out << "cp_targets=" << ins.target_list_index << " -> det[" << ins.detector_index << "]";
            break;
        case Opcode::OP_OBSERVABLE:
            out << "cp_targets=" << ins.target_list_index << " -> obs[" << ins.observable_index << "]";
            break;
        case Opcode::OP_EXP_VAL:
            out << "cp=" << ins.cp_exp_val_idx << " -> exp[" << ins.exp_val_idx << "]";
            break;
        default:
            break;  // unknown opcode: the name and the space only
    }
    return out.str();
}

}  // namespace quarvo
