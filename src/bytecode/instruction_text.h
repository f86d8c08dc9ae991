#pragma once

// One-line text forms of opcodes and instructions, used by the Python string and dictionary forms.

#include <string>

#include "bytecode/instruction.h"

namespace quarvo {

// The enumerator name, e.g. "OP_FRAME_CNOT"; "UNKNOWN" for any value above 40.
std::string opcode_to_str(Opcode op);

// The opcode name, one space and the operand text, e.g. "OP_MEAS_ACTIVE_DIAGONAL 2 -> rec[7] (invert)".
// An unknown opcode gives "UNKNOWN " (with the space).
std::string format_instruction(const Instruction &ins);

}  // namespace quarvo
