#pragma once

// Test helper shared by the bytecode tests.

#include "bytecode/instruction.h"

namespace quarvo::test_support {

// The stim gate (forward conjugation P -> G P G^dagger) a Clifford instruction applies to the frame, or
// nullptr for every other instruction.
inline const char *stim_gate_name(const Instruction &ins) {
    switch (ins.op()) {
        case Opcode::OP_FRAME_CNOT:
        case Opcode::OP_ARRAY_CNOT:
            return "CX";
        case Opcode::OP_FRAME_CZ:
        case Opcode::OP_ARRAY_CZ:
            return "CZ";
        case Opcode::OP_FRAME_H:
        case Opcode::OP_ARRAY_H:
            return "H";
        case Opcode::OP_FRAME_S:
        case Opcode::OP_ARRAY_S:
            return "S";
        case Opcode::OP_FRAME_S_DAG:
        case Opcode::OP_ARRAY_S_DAG:
            return "S_DAG";
        case Opcode::OP_FRAME_SWAP:
        case Opcode::OP_ARRAY_SWAP:
            return "SWAP";
        default:
            return nullptr;
    }
}

}  // namespace quarvo::test_support
