/*
 * Implements the five peephole passes as callbacks to rewrite_bytecode. Each callback looks at
 * position i and returns a Rewrite that copies, drops or replaces the instructions up to an end
 * index; copy(i + 1) consumes just one instruction. The gate and measurement passes compute
 * per-position ranks once, before the scan, and route each candidate through replace_if_cheaper.
 * Noise blocking and fully cancelled gate runs skip that cost check. fold_run serves both branches
 * of MultiGatePass and differs only in which axis must stay fixed along the run.
 */
#include "bytecode/fusion_pass.h"

#include <bit>
#include <cstdint>
#include <vector>

#include "bytecode/bytecode_rewrite.h"
#include "bytecode/fusion_cost.h"

namespace quarvo {

namespace {

bool is(const Instruction &ins, Opcode op) { return ins.op() == op; }

// A group becomes `fused` only when the cost model finds it no dearer than the group; otherwise the group
// is copied unchanged.
Rewrite replace_if_cheaper(const Bytecode &code, const std::vector<uint32_t> &ranks, size_t i, size_t end,
                           const Instruction &fused) {
    // The check sees the whole range [i, end) and the rank at its first position; on refusal,
    // copy(end) keeps all end - i originals, not just the first.
    if (!fusion_pays(fused, ranks[i], code, ranks, i, end)) {
        return Rewrite::copy(end);
    }
    return Rewrite::replace(end, fused);
}

// Gates of one run that commute (same target, or same first axis) fold into an axis mask; equal gates
// cancel. Array axes stay below 62, so the mask holds every partner.
Rewrite fold_run(const Bytecode &code, const std::vector<uint32_t> &ranks, size_t i, Opcode op,
                 bool shared_is_target) {
    // CNOT runs are keyed on the target (axis_2) with the control as partner; CZ runs are keyed on
    // axis_1 with axis_2 as partner.
    const auto shared = [&](const Instruction &ins) { return shared_is_target ? ins.axis_2 : ins.axis_1; };
    const auto partner = [&](const Instruction &ins) { return shared_is_target ? ins.axis_1 : ins.axis_2; };
    const uint16_t axis = shared(code[i]);
    uint64_t mask = 0;
    size_t end = i;
    // The run begins with code[i] itself, which the caller already matched, so end always moves
    // past i.
    while (end < code.size() && is(code[end], op) && shared(code[end]) == axis) {
        // XOR toggles the partner's bit, so a partner seen an even number of times cancels:
        // controls 0, 1, 0 on target 2 leave mask 0b10.
        mask ^= uint64_t{1} << (partner(code[end]) % 64);
        ++end;
    }
    // Every partner cancelled, so the run is removed without consulting the cost model.
    if (mask == 0) {
        return Rewrite::drop(end);
    }
    // One surviving partner: countr_zero turns mask 0b10 back into axis 1, and a plain gate is
    // rebuilt with the shared axis in its usual slot.
    if (std::has_single_bit(mask)) {
        const auto other = static_cast<uint16_t>(std::countr_zero(mask));
        return replace_if_cheaper(code, ranks, i, end,
                                  shared_is_target ? make_array_cnot(other, axis) : make_array_cz(axis, other));
    }
    return replace_if_cheaper(code, ranks, i, end,
                              shared_is_target ? make_array_multi_cnot(axis, mask) : make_array_multi_cz(axis, mask));
}

}  // namespace

void NoiseBlockPass::run(CompiledModule &program) {
    rewrite_bytecode(program, [](const Bytecode &code, size_t i) {
        if (!is(code[i], Opcode::OP_NOISE)) {
            return Rewrite::copy(i + 1);
        }
        // Sites must rise by exactly one per position: for sites 3, 4, 5, 7 the loop stops at 7
        // with end - i = 3.
        const uint32_t start = code[i].noise_site_idx;
        size_t end = i + 1;
        while (end < code.size() && is(code[end], Opcode::OP_NOISE) &&
               code[end].noise_site_idx == start + static_cast<uint32_t>(end - i)) {
            ++end;
        }
        // A single noise instruction is copied as is; blocks are never weighed by the cost model.
        if (end - i < 2) {
            return Rewrite::copy(i + 1);
        }
        return Rewrite::replace(end, make_noise_block(start, static_cast<uint32_t>(end - i)));
    });
}

void MultiGatePass::run(CompiledModule &program) {
    const std::vector<uint32_t> ranks = active_ranks(program.bytecode);
    rewrite_bytecode(program, [&ranks](const Bytecode &code, size_t i) {
        if (is(code[i], Opcode::OP_ARRAY_CNOT)) {
            return fold_run(code, ranks, i, Opcode::OP_ARRAY_CNOT, true);
        }
        if (is(code[i], Opcode::OP_ARRAY_CZ)) {
            return fold_run(code, ranks, i, Opcode::OP_ARRAY_CZ, false);
        }
        return Rewrite::copy(i + 1);
    });
}

void ExpandTPass::run(CompiledModule &program) {
    const std::vector<uint32_t> ranks = active_ranks(program.bytecode);
    rewrite_bytecode(program, [&ranks](const Bytecode &code, size_t i) {
        // The axis test applies to both T variants, so the expansion and the phase gate must act
        // on the same axis.
        if (is(code[i], Opcode::OP_EXPAND) && i + 1 < code.size() && code[i + 1].axis_1 == code[i].axis_1) {
            if (is(code[i + 1], Opcode::OP_ARRAY_T)) {
                return replace_if_cheaper(code, ranks, i, i + 2, make_expand_t(code[i].axis_1));
            }
            if (is(code[i + 1], Opcode::OP_ARRAY_T_DAG)) {
                return replace_if_cheaper(code, ranks, i, i + 2, make_expand_t_dag(code[i].axis_1));
            }
        }
        return Rewrite::copy(i + 1);
    });
}

void ExpandRotPass::run(CompiledModule &program) {
    const std::vector<uint32_t> ranks = active_ranks(program.bytecode);
    rewrite_bytecode(program, [&ranks](const Bytecode &code, size_t i) {
        if (is(code[i], Opcode::OP_EXPAND) && i + 1 < code.size() && is(code[i + 1], Opcode::OP_ARRAY_ROT) &&
            code[i + 1].axis_1 == code[i].axis_1) {
            const Instruction &rot = code[i + 1];
            return replace_if_cheaper(code, ranks, i, i + 2,
                                      make_expand_rot(code[i].axis_1, rot.weight_re, rot.weight_im));
        }
        return Rewrite::copy(i + 1);
    });
}

void SwapMeasPass::run(CompiledModule &program) {
    const std::vector<uint32_t> ranks = active_ranks(program.bytecode);
    rewrite_bytecode(program, [&ranks](const Bytecode &code, size_t i) {
        // Only a measurement on the swap's second axis matches; one on the first axis, or another
        // measurement opcode, leaves both copied.
        if (is(code[i], Opcode::OP_ARRAY_SWAP) && i + 1 < code.size() &&
            is(code[i + 1], Opcode::OP_MEAS_ACTIVE_INTERFERE) && code[i + 1].axis_1 == code[i].axis_2) {
            const Instruction &meas = code[i + 1];
            return replace_if_cheaper(code, ranks, i, i + 2,
                                      make_swap_meas_interfere(code[i].axis_1, code[i].axis_2, meas.classical_idx,
                                                               (meas.flags & FLAG_SIGN) != 0));
        }
        return Rewrite::copy(i + 1);
    });
}

}  // namespace quarvo
