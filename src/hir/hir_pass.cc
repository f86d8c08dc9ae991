/*
 * Keeps its owned passes in the order they were added and runs them in that order on one module; a
 * throwing pass ends the run.
 */
#include "hir/hir_pass.h"

#include <utility>

namespace quarvo {

void HirPassManager::add_pass(std::unique_ptr<HirPass> pass) { passes.push_back(std::move(pass)); }

void HirPassManager::run(HirModule &module) {
    for (const std::unique_ptr<HirPass> &pass : passes) {
        pass->run(module);
    }
}

}  // namespace quarvo
