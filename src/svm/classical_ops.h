#pragma once

// Opcodes that never touch the amplitude array (feedback, noise, readout noise, detectors,
// post-selection, observables). They are compiled once, with generic target options, and every
// interpreter build calls them out of line. Declarations only (svm/README.md).

#include <cstdint>

#include "bytecode/instruction.h"

namespace quarvo {

struct CompiledModule;
struct SchrodingerState;

// OP_APPLY_PAULI: multiplies the state by cp_masks[cp_mask_idx] from the left when the condition record
// is 1.
void exec_apply_pauli(const CompiledModule &program, SchrodingerState &state, const Instruction &ins);

// Fires noise site `site` (one draw for the channel) and moves next_noise_site forward (the next entry of
// the forced list in k-fault mode, else one gap draw when a later site exists).
void fire_noise_site(const CompiledModule &program, SchrodingerState &state, uint32_t site);

// OP_NOISE_BLOCK: fires every site of [start_site, start_site + count) that next_noise_site reaches.
void exec_noise_block(const CompiledModule &program, SchrodingerState &state, const Instruction &ins);

// OP_READOUT_NOISE: flips the entry's record slot (by draw, or from the forced list in k-fault mode).
void exec_readout_noise(const CompiledModule &program, SchrodingerState &state, const Instruction &ins);

// OP_DETECTOR: the detector record becomes the expected bit XOR the listed records.
void exec_detector(const CompiledModule &program, SchrodingerState &state, const Instruction &ins);

// OP_POSTSELECT: writes 0 to the detector record; returns false (and marks the shot discarded) when the
// parity is 1, which ends the shot.
bool exec_postselect(const CompiledModule &program, SchrodingerState &state, const Instruction &ins);

// OP_OBSERVABLE: XORs the parity of the listed records into the observable record.
void exec_observable(const CompiledModule &program, SchrodingerState &state, const Instruction &ins);

}  // namespace quarvo
