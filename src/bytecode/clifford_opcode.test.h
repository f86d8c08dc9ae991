#pragma once

// Test helper shared by the bytecode tests.

#include "bytecode/instruction.h"

namespace quarvo::test_support {

// The stim gate (forward conjugation P -> G P G^dagger) a Clifford instruction applies to the frame, or
// nullptr for every other instruction: the reference the tests check the frame rules against.
inline const char *stim_gate_name(const Instruction &ins) {
    struct Reference {
        Opcode op;
        const char *gate;
    };
    static constexpr Reference kReferences[] = {
        {Opcode::OP_FRAME_CNOT, "CX"},  {Opcode::OP_ARRAY_CNOT, "CX"},      {Opcode::OP_FRAME_CZ, "CZ"},
        {Opcode::OP_ARRAY_CZ, "CZ"},    {Opcode::OP_FRAME_H, "H"},          {Opcode::OP_ARRAY_H, "H"},
        {Opcode::OP_FRAME_S, "S"},      {Opcode::OP_ARRAY_S, "S"},          {Opcode::OP_FRAME_S_DAG, "S_DAG"},
        {Opcode::OP_ARRAY_S_DAG, "S_DAG"}, {Opcode::OP_FRAME_SWAP, "SWAP"}, {Opcode::OP_ARRAY_SWAP, "SWAP"},
    };
    for (const Reference &r : kReferences) {
        if (r.op == ins.op()) {
            return r.gate;
        }
    }
    return nullptr;
}

}  // namespace quarvo::test_support
