#pragma once

// The cost model that decides whether a compiled sampler runs natural-noise shots batched, and at which
// width: estimated ns per shot of each path from the program's instructions, ranks, noise and checks, with
// constants measured on benchmarks/bench_batched.py's circuits (sampling_tuning.h). Deterministic, so a
// seed's results never depend on timing.

#include <cstdint>

namespace quarvo {

struct CompiledModule;

struct BatchCost {
    double per_shot_ns = 0.0;  // shot by shot
    double batched_ns = 0.0;   // in batches of the given width
};

// `program` is what a batch runs (the program as written), `shot_program` what a shot runs (its
// early-post-selection copy when that is on); `tree`: the noiseless run tree is on.
//
// Shot by shot: every non-noise instruction at the opcode table's cost (call_ns + amplitude_ns * 2^k at its
// rank), weighted by the chance that a shot runs it: a shot passes a post-selection check with probability
// e^(-kCheckCatch * H), H the hazard of the noise sites before the check, and with the tree a shot that has
// not yet faulted restores the noiseless run instead (so the weight is e^(-kCheckCatch * H(last check)) -
// e^-H(this instruction)).
// Plus kShotFaultNs per expected fault and kShotFixedNs.
//
// Batched: a batch runs every instruction for all its shots, live or not, and visits a noise instruction
// when one of its shots faults there (kBatchCallNs times that chance). Per instruction kBatchCallNs plus
// kBatchWordNs per row word it touches, and each shot's array work at the table's amplitude_ns, times
// batch_spill for planes (2^k * width * 16 bytes) beyond kBatchCacheBytes; divided among the width's shots;
// plus kBatchDrawNs per shot and active measurement, kBatchFaultNs per expected fault, kBatchRecordNs per
// record bit and kBatchShotNs.
BatchCost estimate_batch_cost(const CompiledModule &program, const CompiledModule &shot_program, uint32_t width,
                              bool tree);

// How much more a batched amplitude costs than one shot's in cache, for planes of `bytes`: 1 up to
// kBatchCacheBytes, then kBatchSpillPerDoubling more per doubling.
double batch_spill(double bytes);

// The width from 64 to kMaxBatchWidth (powers of two) the model estimates cheapest for `program`, the
// widest among equals.
uint32_t cheapest_batch_width(const CompiledModule &program, const CompiledModule &shot_program, bool tree);

}  // namespace quarvo
