#pragma once

// The factored active state, planned by the compiler. Active axes that no instruction couples (directly or
// through a chain of instructions while both are active) need not share an array: the pass splits them
// into groups, gives each group a slot (an array of its own in the state, svm/state.h) and rewrites the
// program so the VM only follows it. Each group is a connected component of the coupling graph of the
// axis lifetimes (activation to measurement), the axes still active at the end and the axes one
// expectation probe reads counting as coupled; a group lives from its first activation to its last
// measurement and frees its slot then.
//
// The rewritten program runs each group as if its array were the whole active state: OP_GROUP_FOCUS s
// makes slot s the array, its axes the active axes 0 .. k_s - 1; the other groups' axes sit at labels at or
// above k_s, where the instructions that touch them (frame gates, noise, feedback) work on the frame alone
// as they do on any axis. Axis labels move only by frame swaps (OP_FRAME_SWAP) the pass emits; array swaps
// of the original become relabellings and emit nothing; the pass remaps every later axis operand and mask
// (noise channels, feedback, probes) through its labelling and restores the original labelling at the end,
// so the final state, frame and tableau are the original's.
//
// Which axes an instruction's array work reads follows from its row of the opcode table and its shape
// (axis operands below k, the active bits of a mask, a probe's Pauli), and the same fields are remapped; a
// rank change outside the measurement shapes leaves the program ungrouped. A new opcode whose array work
// reads axes named elsewhere (a Pauli in the constant pool, say) needs its case in touched_axes and in the
// remapping of active_group_pass.cc.
//
// The pass rewrites a program only where the cost model (fusion_cost.h) finds the grouped program cheaper
// and at least two groups are live at once; otherwise (one group, as in most circuits) the program is left
// exactly as it was. compile() runs it last, after any bytecode passes; the bytecode pass manager refuses a
// grouped program.

#include <cstdint>

#include "bytecode/compiled_module.h"

namespace quarvo {

// What a program's focus instructions imply: the slots they name (highest + 1; 0 without any) and the
// largest rank one slot's array reaches. The decoder fills CompiledModule's group counters from it.
struct GroupCounts {
    uint32_t group_slots = 0;
    uint32_t peak_group_rank = 0;
};
GroupCounts count_active_groups(const Bytecode &code);

// Below this peak rank a program is left as one array unless `always`: its arrays are small enough that
// grouping saves little, and a grouped program runs shot by shot only, where an ungrouped one of such a
// rank runs batched when that is cheaper (sampling/batch_cost.h).
inline constexpr uint32_t kGroupMinPeakRank = 8;

// Rewrites `program` into groups where that pays (`always`: wherever two groups are live at once, what the
// tests use to exercise small circuits); returns whether it did. A grouped program is left alone.
bool plan_active_groups(CompiledModule &program, bool always = false);

}  // namespace quarvo
