#pragma once

// The pickled form of a compiled program: every member of CompiledModule (bytecode, constant pool with
// its tableau, counters, expected parities, source map) in a framed, checksummed byte string. Decoding
// checks the framing and then verifies the program as the VM would need it (operand ranges, the active
// dimension along the bytecode), so a malformed or tampered state raises instead of reaching the VM,
// which trusts its program.

#include <string>
#include <string_view>

namespace quarvo {

struct CompiledModule;

std::string encode_program(const CompiledModule &program);

// Throws std::invalid_argument naming the first problem found.
CompiledModule decode_program(std::string_view data);

// The checks decode_program applies after reading; throws std::invalid_argument.
void verify_program(const CompiledModule &program);

}  // namespace quarvo
