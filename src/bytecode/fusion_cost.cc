#include "bytecode/fusion_cost.h"

#include <cmath>

namespace quarvo {

OpcodeCost opcode_cost(Opcode op) {
    switch (op) {
        case Opcode::OP_FRAME_CNOT:
        case Opcode::OP_FRAME_CZ:
        case Opcode::OP_FRAME_H:
        case Opcode::OP_FRAME_S:
        case Opcode::OP_FRAME_S_DAG:
        case Opcode::OP_FRAME_SWAP:
            return {2.5, 0.0};
        case Opcode::OP_ARRAY_CNOT:
            return {5.0, 0.07};
        case Opcode::OP_ARRAY_CZ:
            return {6.0, 0.05};
        case Opcode::OP_ARRAY_SWAP:
            return {7.0, 0.1};
        case Opcode::OP_ARRAY_MULTI_CNOT:
            return {5.0, 0.14};
        case Opcode::OP_ARRAY_MULTI_CZ:
            return {10.0, 0.11};
        case Opcode::OP_ARRAY_H:
            return {7.0, 0.12};
        case Opcode::OP_ARRAY_S:
        case Opcode::OP_ARRAY_S_DAG:
            return {5.5, 0.09};
        case Opcode::OP_ARRAY_T:
        case Opcode::OP_ARRAY_T_DAG:
            return {4.5, 0.11};
        case Opcode::OP_ARRAY_ROT:
            return {6.0, 0.13};
        case Opcode::OP_ARRAY_U2:
            return {10.0, 0.33};
        case Opcode::OP_ARRAY_U4:
            return {7.0, 2.6};
        case Opcode::OP_EXPAND:
            return {8.0, 0.05};
        case Opcode::OP_EXPAND_T:
        case Opcode::OP_EXPAND_T_DAG:
            return {9.0, 0.13};
        case Opcode::OP_EXPAND_ROT:
            return {21.0, 0.18};
        case Opcode::OP_MEAS_ACTIVE_DIAGONAL:
            return {15.0, 0.11};
        case Opcode::OP_MEAS_ACTIVE_INTERFERE:
            return {10.0, 0.19};
        case Opcode::OP_SWAP_MEAS_INTERFERE:
            return {12.0, 0.35};
        default:
            return {5.0, 0.0};
    }
}

namespace {

// Single-axis gates the interpreter accepts on a dormant axis, where they only change gamma and the frame.
bool may_act_on_dormant_axis(Opcode op) {
    return op == Opcode::OP_ARRAY_T || op == Opcode::OP_ARRAY_T_DAG || op == Opcode::OP_ARRAY_ROT ||
           op == Opcode::OP_ARRAY_U2;
}

bool lowers_rank(Opcode op) {
    switch (op) {
        case Opcode::OP_MEAS_ACTIVE_DIAGONAL:
        case Opcode::OP_MEAS_ACTIVE_INTERFERE:
        case Opcode::OP_SWAP_MEAS_INTERFERE:
        case Opcode::OP_MEAS_ACTIVE_DIAGONAL_FORCED:
        case Opcode::OP_MEAS_ACTIVE_INTERFERE_FORCED:
        case Opcode::OP_SWAP_MEAS_INTERFERE_FORCED:
            return true;
        default:
            return false;
    }
}

bool raises_rank(Opcode op) {
    return op == Opcode::OP_EXPAND || op == Opcode::OP_EXPAND_T || op == Opcode::OP_EXPAND_T_DAG ||
           op == Opcode::OP_EXPAND_ROT;
}

}  // namespace

double instruction_cost(const Instruction &ins, uint32_t k) {
    const OpcodeCost c = opcode_cost(ins.op());
    if (may_act_on_dormant_axis(ins.op()) && ins.axis_1 >= k) {
        return c.per_call;
    }
    return c.per_call + c.per_amplitude * std::ldexp(1.0, static_cast<int>(k));
}

std::vector<uint32_t> active_ranks(const Bytecode &code) {
    std::vector<uint32_t> ranks(code.size());
    uint32_t k = 0;
    for (size_t i = 0; i < code.size(); ++i) {
        ranks[i] = k;
        const Opcode op = code[i].op();
        if (raises_rank(op)) {
            ++k;
        } else if (lowers_rank(op) && k > 0) {
            --k;
        }
    }
    return ranks;
}

double group_cost(const Bytecode &code, const std::vector<uint32_t> &ranks, size_t begin, size_t end) {
    double total = 0.0;
    for (size_t i = begin; i < end; ++i) {
        total += instruction_cost(code[i], ranks[i]);
    }
    return total;
}

bool fusion_pays(const Instruction &fused, uint32_t k, const Bytecode &code, const std::vector<uint32_t> &ranks,
                 size_t begin, size_t end) {
    return instruction_cost(fused, k) <= group_cost(code, ranks, begin, end);
}

}  // namespace quarvo
