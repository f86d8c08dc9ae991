/*
 * Runs the registered bytecode passes in list order on one program. Before each pass it refuses a
 * program split into active groups. After each pass it checks the program with verify_program,
 * whose failure message carries the index of the pass that just ran.
 */
#include "bytecode/bytecode_pass.h"

#include <stdexcept>
#include <string>

#include "bytecode/verify_program.h"

namespace quarvo {

// A null pass is refused here, when it is added, rather than later during run.
void BytecodePassManager::add_pass(std::unique_ptr<BytecodePass> pass) {
    if (pass == nullptr) {
        throw std::invalid_argument("BytecodePassManager::add_pass: null pass");
    }
    passes.push_back(std::move(pass));
}

void BytecodePassManager::run(CompiledModule &program) {
    for (size_t i = 0; i < passes.size(); ++i) {
        if (program.group_slots != 0) {
            // The passes rewrite one array's instructions; grouping (active_group_pass.h) comes last.
            throw std::invalid_argument("bytecode pass " + std::to_string(i) +
                                        " cannot run on a program split into active groups");
        }
        passes[i]->run(program);
        verify_program(program, "program after bytecode pass " + std::to_string(i));
    }
}

}  // namespace quarvo
