#pragma once

// The three builds of the interpreter. Each runs every instruction of `program` on `state` once (one
// shot), without resetting the state or checking its capacities; execute() in svm/dispatch.h picks the
// build and checks the capacities. The wide builds may only be called on a CPU that has their features.

namespace quarvo {

struct CompiledModule;
struct SchrodingerState;

namespace scalar {
void execute_internal(const CompiledModule &program, SchrodingerState &state);
}
namespace avx2 {
void execute_internal(const CompiledModule &program, SchrodingerState &state);
}
namespace avx512 {
void execute_internal(const CompiledModule &program, SchrodingerState &state);
}

}  // namespace quarvo
