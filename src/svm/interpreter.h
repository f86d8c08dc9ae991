#pragma once

// The three builds of the interpreter. Each runs every instruction of `program` on `state` once (one
// shot), without resetting the state or checking its capacities (the span form: only the instructions of
// the span, stepping over the noise runs it names); execute() in svm/dispatch.h picks the
// build and checks the capacities. The wide builds may only be called on a CPU that has their features.

namespace quarvo {

struct CompiledModule;
struct SchrodingerState;
struct RunSpan;

namespace scalar {
void execute_internal(const CompiledModule &program, SchrodingerState &state);
void execute_span_internal(const CompiledModule &program, SchrodingerState &state, const RunSpan &span);
}
namespace avx2 {
void execute_internal(const CompiledModule &program, SchrodingerState &state);
void execute_span_internal(const CompiledModule &program, SchrodingerState &state, const RunSpan &span);
}
namespace avx512 {
void execute_internal(const CompiledModule &program, SchrodingerState &state);
void execute_span_internal(const CompiledModule &program, SchrodingerState &state, const RunSpan &span);
}

}  // namespace quarvo
