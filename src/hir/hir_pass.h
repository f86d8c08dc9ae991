#pragma once

#include <memory>
#include <vector>

#include "hir/hir_module.h"

namespace quarvo {

// A rewrite of a HIR module in place. Concrete passes are default-constructible.
class HirPass {
   public:
    virtual void run(HirModule &module) = 0;
    virtual ~HirPass() = default;
};

// Runs its passes in the order they were added. A pass that throws leaves the module as it left it;
// later passes do not run.
class HirPassManager {
   public:
    HirPassManager() = default;
    HirPassManager(HirPassManager &&) = default;
    HirPassManager &operator=(HirPassManager &&) = default;
    HirPassManager(const HirPassManager &) = delete;  // passes are owned uniquely
    HirPassManager &operator=(const HirPassManager &) = delete;

    void add_pass(std::unique_ptr<HirPass> pass);
    void run(HirModule &module);

    std::vector<std::unique_ptr<HirPass>> passes;  // run order; owned
};

}  // namespace quarvo
