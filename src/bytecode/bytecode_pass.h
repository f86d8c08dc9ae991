#pragma once

// Bytecode optimisations are separate passes that each rewrite a program in place; a manager runs an
// ordered list of them.

#include <memory>
#include <vector>

#include "bytecode/compiled_module.h"

namespace quarvo {

class BytecodePass {
   public:
    // Rewrites the program in place.
    virtual void run(CompiledModule &program) = 0;
    virtual ~BytecodePass() = default;
};

class BytecodePassManager {
   public:
    BytecodePassManager() = default;
    BytecodePassManager(BytecodePassManager &&) = default;
    BytecodePassManager &operator=(BytecodePassManager &&) = default;
    BytecodePassManager(const BytecodePassManager &) = delete;  // passes are owned uniquely
    BytecodePassManager &operator=(const BytecodePassManager &) = delete;

    // Appends the pass; the manager owns it from now on.
    void add_pass(std::unique_ptr<BytecodePass> pass);

    // Runs every pass in the order added, each on the previous one's output, and verifies each output
    // (verify_program: std::invalid_argument naming the pass's position). Exceptions propagate; the passes
    // already run keep their effect.
    void run(CompiledModule &program);

    std::vector<std::unique_ptr<BytecodePass>> passes;  // run order; owned
};

}  // namespace quarvo
