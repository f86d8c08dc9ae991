#pragma once

// Where an instruction's record, noise-site and axis operands sit, read from its operand shape: the one
// place that knows it, so code that follows records or noise sites through a program (the verifier, early
// post-selection, the noise runs, the noiseless run tree) asks the opcode table and these, never a list of
// opcodes. Each answers for any known opcode; `ins` must hold one.

#include <cstdint>
#include <optional>
#include <span>

#include "bytecode/compiled_module.h"
#include "bytecode/instruction.h"

namespace quarvo {

// How many axis operands the shape has (axis_1, then axis_2).
uint32_t axis_operand_count(OperandShape shape);

// The measurement record slot `ins` writes (its writes column is MEASUREMENT): classical_idx, or the slot
// of its readout-noise entry, which must be in range. None for every other opcode.
std::optional<uint32_t> written_measurement_slot(const CompiledModule &program, const Instruction &ins);

// The measurement record slots `ins` reads (TRAIT_READS_RECORDS): the condition of feedback, the target
// list of a detector or observable, which must be in range. Empty for every other opcode. The span points
// into `ins` or the program's constant pool.
std::span<const uint32_t> read_record_slots(const CompiledModule &program, const Instruction &ins);

// The noise sites [first, end) a FAULT opcode holds; [0, 0) for every other opcode.
struct NoiseSiteRange {
    uint64_t first = 0;
    uint64_t end = 0;
};
NoiseSiteRange noise_site_range(const Instruction &ins);

}  // namespace quarvo
