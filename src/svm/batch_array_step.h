#pragma once

// One array instruction run over a batch by a build's batched handler (svm/batch_array_handlers.inc):
// the entry the batched array handlers' tests and benchmark call, one instruction at a time, outside any
// batched loop.

#include "bytecode/instruction.h"
#include "svm/batch_context.h"
#include "svm/dispatch.h"

namespace quarvo {

// Runs `ins` on the batch: an opcode that touches the array and is batched (the opcode table's array and
// batched columns); returns false for any other opcode, leaving the batch untouched.
using BatchArrayStep = bool (*)(const BatchContext &ctx, const Instruction &ins);

// The entry of `build` (SCALAR, AVX2 or AVX512, compiled in).
BatchArrayStep batch_array_step(Backend build);

namespace scalar {
bool batch_array_step(const BatchContext &ctx, const Instruction &ins);
}
namespace avx2 {
bool batch_array_step(const BatchContext &ctx, const Instruction &ins);
}
namespace avx512 {
bool batch_array_step(const BatchContext &ctx, const Instruction &ins);
}

}  // namespace quarvo
