#pragma once

// One-line text forms of opcodes and instructions, and the named payload fields of an instruction, used by
// the Python string and dictionary forms. Both follow the opcode's operand shape (bytecode/opcodes.def).

#include <cstdint>
#include <string>
#include <vector>

#include "bytecode/instruction.h"

namespace quarvo {

// The enumerator name, e.g. "OP_FRAME_CNOT"; "UNKNOWN" for any value the opcode table does not define.
std::string opcode_to_str(Opcode op);

// The opcode name, one space and the operand text, e.g. "OP_MEAS_ACTIVE_DIAGONAL 2 -> rec[7] (invert)".
// An unknown opcode gives "UNKNOWN " (with the space).
std::string format_instruction(const Instruction &ins);

// One payload value of an instruction under the name the dictionary forms give it.
struct PayloadField {
    const char *name;
    bool is_real;      // the value is `real`, else `integer`
    uint64_t integer;  // index, count or mask
    double real;       // weight part
};

// The payload fields beyond opcode, axes and flags that the opcode's shape names, in dictionary order
// (none for an unknown opcode).
std::vector<PayloadField> payload_fields(const Instruction &ins);

}  // namespace quarvo
