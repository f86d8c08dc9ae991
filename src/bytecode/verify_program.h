#pragma once

// The one check of a program against what the VM trusts: run on every decoded pickle, on the output of
// lower() and after every bytecode pass (BytecodePassManager). It reads the opcode table
// (bytecode/opcodes.def): every operand in range for the program's counters and constant pool, axes as the
// opcode's axis rule requires along the active rank (distinct where a two-axis gate needs them), no
// internal opcode, the post-selection flag iff a discarding opcode is present, the noise hazards those of
// the stored probabilities, a consistent source map. Linear in the program's size; never run per shot.

#include <string_view>

namespace quarvo {

struct CompiledModule;

// Throws std::invalid_argument "Invalid <what>: <the first problem found>".
void verify_program(const CompiledModule &program, std::string_view what = "program");

}  // namespace quarvo
