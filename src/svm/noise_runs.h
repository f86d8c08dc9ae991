#pragma once

// Runs of noise instructions the interpreter can step over whole. Most noise sites never fire, so a run
// of OP_NOISE / OP_NOISE_BLOCK instructions whose sites all lie before the next faulty site is skipped
// with one comparison instead of one dispatch per instruction. Plain data (the builds read it).

#include <cstdint>
#include <vector>

namespace quarvo {

struct CompiledModule;

// For a noise instruction at pc: the run of noise instructions from pc on ends before end_pc, and every
// site of the run is below end_site; so nothing in it fires while next_noise_site >= end_site. Zero for
// every other instruction. For every instruction, deferrable_ahead counts the array permutations and
// turns (DeferClass::DEFERRED) from pc up to the next instruction that needs the array as it stands: what
// a deferral started at pc would gather.
struct NoiseRunEnd {
    uint32_t end_pc;
    uint32_t end_site;
    uint32_t deferrable_ahead;
};

// One entry per instruction of `program`.
std::vector<NoiseRunEnd> find_noise_runs(const CompiledModule &program);

// True for the opcodes whose draws column is FAULT (OP_NOISE, OP_NOISE_BLOCK).
bool is_noise_opcode(uint8_t opcode);

}  // namespace quarvo
