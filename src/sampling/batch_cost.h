#pragma once

// The cost model that decides whether a compiled sampler runs natural-noise shots batched: estimated ns per
// shot of each path from the program's instructions and expected faults, with constants fitted to
// measurements (sampling_tuning.h). Deterministic, so a seed's results never depend on timing.

#include <cstdint>

namespace quarvo {

struct CompiledModule;

struct BatchCost {
    double per_shot_ns = 0.0;  // shot by shot
    double batched_ns = 0.0;   // in batches of the given width
};

// Per-shot: every non-noise instruction at the opcode table's cost (call_ns + amplitude_ns * 2^k at its
// rank), kShotFaultNs per expected fault and kShotFixedNs; with the noiseless run tree a fault-free shot
// (probability e^-H, H the program's total hazard) costs only kShotFixedNs. Batched: per instruction of the
// batch kBatchCallNs plus kBatchWordNs per row word it touches and the array work of every shot at the
// table's amplitude_ns, divided among the width's shots; plus kBatchFaultNs per expected fault,
// kBatchRecordNs per record bit and kBatchShotNs.
BatchCost estimate_batch_cost(const CompiledModule &program, uint32_t width, bool tree);

}  // namespace quarvo
