#pragma once

// Five small peephole passes that replace short instruction patterns left by the lowering with the fused
// opcodes, so the VM dispatches fewer instructions and sweeps the amplitude array fewer times. None keeps
// state between runs; each is one linear scan (bytecode/bytecode_rewrite.h). The four that fuse gates or
// measurements replace a group only where the cost model (bytecode/fusion_cost.h) finds the fused
// instruction no dearer at the group's active rank; otherwise the group is copied unchanged.

#include "bytecode/bytecode_pass.h"

namespace quarvo {

// OP_NOISE over consecutive sites s, s+1, ... (two or more) -> OP_NOISE_BLOCK(s, count).
class NoiseBlockPass : public BytecodePass {
   public:
    void run(CompiledModule &program) override;
};

// Consecutive OP_ARRAY_CNOTs sharing a target -> one OP_ARRAY_MULTI_CNOT; consecutive OP_ARRAY_CZs sharing
// their first axis -> one OP_ARRAY_MULTI_CZ. Equal gates cancel in pairs: a run that cancels completely
// disappears, a run left with one partner becomes a plain gate.
class MultiGatePass : public BytecodePass {
   public:
    void run(CompiledModule &program) override;
};

// OP_EXPAND(a) then OP_ARRAY_T(a) / OP_ARRAY_T_DAG(a) -> OP_EXPAND_T(a) / OP_EXPAND_T_DAG(a).
class ExpandTPass : public BytecodePass {
   public:
    void run(CompiledModule &program) override;
};

// OP_EXPAND(a) then OP_ARRAY_ROT(a, w) -> OP_EXPAND_ROT(a, w).
class ExpandRotPass : public BytecodePass {
   public:
    void run(CompiledModule &program) override;
};

// OP_ARRAY_SWAP(a, b) then OP_MEAS_ACTIVE_INTERFERE(b) -> OP_SWAP_MEAS_INTERFERE(a, b).
class SwapMeasPass : public BytecodePass {
   public:
    void run(CompiledModule &program) override;
};

}  // namespace quarvo
