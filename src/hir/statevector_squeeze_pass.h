#pragma once

#include <cstdint>

#include "hir/hir_pass.h"

namespace quarvo {

// Reorders operations to keep the dense state small: one sweep bubbles every measurement as far left as
// can_swap allows, then one sweep bubbles every T gate and phase rotation as far right as it allows, never
// past another T gate or rotation. Only `ops` (and a parallel source map) are permuted.
// Moves measurements as far left and non-Clifford operations as far right as commutation allows. Each
// move is a chain of adjacent swaps, so the cost is quadratic in the module length when many operations
// commute; the pass therefore stops after kSqueezeSwapChecks swap checks in one run, leaving the order
// reached so far (every prefix of the swaps is a valid reordering). Ordinary circuits stay far below it.
class StatevectorSqueezePass : public HirPass {
   public:
    void run(HirModule &module) override;
};

// Work bound of one StatevectorSqueezePass run, in can_swap evaluations (about a second of work).
inline constexpr uint64_t kSqueezeSwapChecks = uint64_t{1} << 26;

// True when `a` followed by `b` may be replaced by `b` followed by `a` without changing the module's
// meaning: record writers and readers keep their order, probes move past nothing, noise only passes what
// its channels commute with, and two operations with masks swap when their masks commute.
bool can_swap(const HeisenbergOp &a, const HeisenbergOp &b, const HirModule &module);

}  // namespace quarvo
