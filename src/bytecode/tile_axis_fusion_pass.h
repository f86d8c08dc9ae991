#pragma once

// Replaces a run of instructions confined to one pair of axes (a two-axis "tile"), anchored by an array
// CNOT, CZ or SWAP, by one OP_ARRAY_U4. As for the single-axis pass, the entry holds one matrix, phase and
// outgoing frame state per incoming frame state of the two axes (16 variants), each computed by replaying
// the run exactly as the interpreter would. A dense 4x4 sweep costs about thirty permutation sweeps, so a
// run is fused only where the cost model (bytecode/fusion_cost.h) finds it no dearer at the run's active
// rank: in practice only at small ranks, where dispatch dominates.

#include "bytecode/bytecode_pass.h"

namespace quarvo {

class TileAxisFusionPass : public BytecodePass {
   public:
    void run(CompiledModule &program) override;
};

}  // namespace quarvo
