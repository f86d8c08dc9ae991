#pragma once

// The pickled form of a compiled program: every member of CompiledModule (bytecode, constant pool with
// its tableau, counters, expected parities, source map) in a framed, checksummed byte string. Decoding
// checks the framing and then runs the program verifier (bytecode/verify_program.h), so a malformed or
// tampered state raises instead of reaching the VM, which trusts its program.

#include <string>
#include <string_view>

namespace quarvo {

struct CompiledModule;

std::string encode_program(const CompiledModule &program);

// Throws std::invalid_argument ("Invalid pickled Program: ...") naming the first problem found.
CompiledModule decode_program(std::string_view data);

}  // namespace quarvo
