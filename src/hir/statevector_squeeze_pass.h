#pragma once

#include "hir/hir_pass.h"

namespace quarvo {

// Reorders operations to keep the dense state small: one sweep bubbles every measurement as far left as
// can_swap allows, then one sweep bubbles every T gate and phase rotation as far right as it allows, never
// past another T gate or rotation. Only `ops` (and a parallel source map) are permuted.
class StatevectorSqueezePass : public HirPass {
   public:
    void run(HirModule &module) override;
};

// True when `a` followed by `b` may be replaced by `b` followed by `a` without changing the module's
// meaning: record writers and readers keep their order, probes move past nothing, noise only passes what
// its channels commute with, and two operations with masks swap when their masks commute.
bool can_swap(const HeisenbergOp &a, const HeisenbergOp &b, const HirModule &module);

}  // namespace quarvo
