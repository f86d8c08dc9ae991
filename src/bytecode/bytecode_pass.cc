#include "bytecode/bytecode_pass.h"

#include <stdexcept>

namespace quarvo {

void BytecodePassManager::add_pass(std::unique_ptr<BytecodePass> pass) {
    if (pass == nullptr) {
        throw std::invalid_argument("BytecodePassManager::add_pass: null pass");
    }
    passes.push_back(std::move(pass));
}

void BytecodePassManager::run(CompiledModule &program) {
    for (const std::unique_ptr<BytecodePass> &pass : passes) {
        pass->run(program);
    }
}

}  // namespace quarvo
