#pragma once

#include "hir/hir_pass.h"

namespace quarvo {

// Reduces a module to its unitary skeleton: only T_GATE and PHASE_ROTATION operations stay, under the
// unchanged global weight and final tableau. Not semantics-preserving; not in the default pass list.
class DropNonUnitaryPass : public HirPass {
   public:
    void run(HirModule &module) override;
};

}  // namespace quarvo
