#pragma once

// What the fusing passes weigh before they fuse: the estimated run time of an instruction in the
// interpreter at a given active rank k, so a pass replaces a group only when the fused instruction is no
// dearer than the group. A fused opcode is not free: OP_ARRAY_U4 multiplies every quadruple by a dense 4x4
// complex matrix and costs about twenty H gates, OP_SWAP_MEAS_INTERFERE gathers its pairs across two axes,
// so above a small rank the saved dispatches no longer pay for them.
//
// The model: cost = per_call + per_amplitude * 2^k, in nanoseconds of one thread of the AVX-512 build
// (with vectorised T, multi-target and X-measurement kernels) with the array in cache. per_call is the
// dispatch and loop set-up of one instruction; per_amplitude the array work, per amplitude of the whole
// array:
//   - permutations move part of the array without arithmetic: CZ negates a quarter, CNOT and S touch half,
//     SWAP moves half through two blends; the multi-target forms also test a parity per pair;
//   - diagonal phases (T, T_DAG, ROT) multiply half the array by one complex number;
//   - H and U2 rewrite every pair (U2 with four complex products per pair);
//   - U4 runs a 4x4 complex product per quadruple (sixteen complex products per four amplitudes);
//   - an active measurement sums both branches over the array and folds it to half; the swapped form
//     reaches each pair across two axes, at nearly twice the work of the plain X measurement;
//   - expansions write the new half: OP_EXPAND copies it, the fused forms multiply while writing
//     (OP_EXPAND_ROT with a set-up that costs more than a separate dispatch at small ranks).
// Where a fusion stops (or starts) paying with these constants, k being the rank the group starts at:
//   three-gate tile -> U4 up to k = 1; nine-gate tile -> U4 up to k = 4; T + ROT -> U2 up to k = 2 (three
//   single-axis gates at every k); SWAP + X measurement -> SWAP_MEAS up to k = 6; two CZ -> MULTI_CZ up to
//   k = 7 (two CNOT -> MULTI_CNOT and EXPAND + T -> EXPAND_T at every k); EXPAND + ROT -> EXPAND_ROT from
//   k = 6 up. fusion_cost.test.cc checks each point.
// benchmarks/fusion_cost_calibration.cc measures the figures the table rests on; benchmarks/README.md
// ("Cost model of the fusing passes") lists them. Only the comparisons matter, so the constants are
// rounded; the multi-axis kernels' costs depend on axis placement, and the constants lie between the
// placements the calibration times.

#include <cstdint>
#include <vector>

#include "bytecode/compiled_module.h"
#include "bytecode/instruction.h"

namespace quarvo {

// From this rank on the array has left the inner caches: an instruction that passes over it costs at
// least kMemoryPassNs per amplitude (quarvo_kernel_bench, one thread, AVX-512 build: the permutations,
// H and T of 0.08 to 0.14 ns at k = 10 take 0.14 to 0.30 at k = 16 and 0.24 to 0.55 at k = 18), so
// instructions that do more arithmetic in one pass (the fused and the Pauli-product ones) are measured
// against several cheap passes fairly.
inline constexpr uint32_t kMemoryResidentRank = 15;  // 2^15 amplitudes: 512 KiB
inline constexpr double kMemoryPassNs = 0.25;

struct OpcodeCost {
    double per_call;       // ns per instruction, whatever the rank
    double per_amplitude;  // ns per amplitude of the 2^k array the instruction runs on
};

// The model's constants for one opcode: the opcode table's call_ns and amplitude_ns columns. Opcodes
// without array work cost per_call only.
OpcodeCost opcode_cost(Opcode op);

// Estimated ns of `ins` when it starts at active rank k (from kMemoryResidentRank on, at least
// kMemoryPassNs per amplitude for array work). Array gates the table lets act on a dormant axis
// (axes ANY: the phase gates and OP_ARRAY_U2) only touch the frame and gamma there (axis_1 >= k), so they
// cost per_call alone.
double instruction_cost(const Instruction &ins, uint32_t k);

// The active rank before each instruction, as the interpreter will have it: each instruction changes it by
// its rank column (an expansion +1, an active measurement -1); the program starts at 0 (a lowered program's rank is fixed by
// its instructions, never by the outcomes). A measurement at rank 0, which no lowered program holds,
// leaves it at 0.
std::vector<uint32_t> active_ranks(const Bytecode &code);

// Estimated ns of instructions [begin, end) of `code`, each at its rank in `ranks` (from active_ranks).
double group_cost(const Bytecode &code, const std::vector<uint32_t> &ranks, size_t begin, size_t end);

// True when `fused`, started at rank k, is no dearer than the group [begin, end) it would replace.
bool fusion_pays(const Instruction &fused, uint32_t k, const Bytecode &code, const std::vector<uint32_t> &ranks,
                 size_t begin, size_t end);

}  // namespace quarvo
