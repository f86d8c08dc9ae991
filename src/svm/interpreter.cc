// Entry points of the three builds, compiled with generic options: they only gather the plain views the
// builds run on (svm/README.md). A wide build left out of the module (CMakeLists.txt) has no entry point.

#include "svm/interpreter.h"

#include "svm/exec_context.h"

namespace quarvo {

namespace scalar {
void execute_internal(const CompiledModule &program, SchrodingerState &state) {
    run_program(make_exec_context(program, state));
}
void execute_span_internal(const CompiledModule &program, SchrodingerState &state, const RunSpan &span) {
    run_program(make_exec_context(program, state, span));
}
}  // namespace scalar

#if QUARVO_HAS_AVX2_BUILD
namespace avx2 {
void execute_internal(const CompiledModule &program, SchrodingerState &state) {
    run_program(make_exec_context(program, state));
}
void execute_span_internal(const CompiledModule &program, SchrodingerState &state, const RunSpan &span) {
    run_program(make_exec_context(program, state, span));
}
}  // namespace avx2
#endif

#if QUARVO_HAS_AVX512_BUILD
namespace avx512 {
void execute_internal(const CompiledModule &program, SchrodingerState &state) {
    run_program(make_exec_context(program, state));
}
void execute_span_internal(const CompiledModule &program, SchrodingerState &state, const RunSpan &span) {
    run_program(make_exec_context(program, state, span));
}
}  // namespace avx512
#endif

}  // namespace quarvo
