#pragma once

// Post-selection checks run as soon as their records are complete. A detector is written as a circuit's
// DETECTOR line, usually after a whole round, but its parity is fixed once the last of its records is
// written; a shot whose check fails is discarded whatever runs in between. Sampling runs a copy of the
// program in which every OP_POSTSELECT sits just after the last instruction that writes one of its
// records, so a discarded shot stops there instead of running, say, the rest of a round's array work.
// Shots that pass every check run the same instructions in the same order (a check only reads records
// and writes its own detector slot, which nothing reads); discarded shots make fewer generator draws
// (what that changes: the exactness table of src/sampling/README.md).

#include <optional>

#include "bytecode/compiled_module.h"

namespace quarvo {

// `program` with every OP_POSTSELECT moved up to just after the last measurement or readout-noise
// instruction that writes one of its record slots (to the start when it reads none), checks that land in
// one place keeping their order, everything else keeping its order, the source map permuted alike; empty
// when no check moves.
std::optional<CompiledModule> with_early_postselection(const CompiledModule &program);

}  // namespace quarvo
