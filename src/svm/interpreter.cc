// Entry points of the three builds, compiled with generic options: they only gather the plain views the
// builds run on (svm/README.md).

#include "svm/interpreter.h"

#include "svm/exec_context.h"

namespace quarvo {

namespace scalar {
void execute_internal(const CompiledModule &program, SchrodingerState &state) {
    run_program(make_exec_context(program, state));
}
}  // namespace scalar

namespace avx2 {
void execute_internal(const CompiledModule &program, SchrodingerState &state) {
    run_program(make_exec_context(program, state));
}
}  // namespace avx2

namespace avx512 {
void execute_internal(const CompiledModule &program, SchrodingerState &state) {
    run_program(make_exec_context(program, state));
}
}  // namespace avx512

}  // namespace quarvo
