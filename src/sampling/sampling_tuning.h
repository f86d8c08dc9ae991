#pragma once

// The constants that tune how the compiled sampler plans its shots (compiled_sampler.cc), together.
// Constants of the kernels and of the tree's own construction stay beside the code they tune; the sampling
// README lists where each one lives and what it decides.

#include <cstdint>

namespace quarvo {

// The noiseless run tree is built once the sampler has seen this many natural-noise shots (counting the
// call about to run): before that the walks would cost more than they save.
inline constexpr uint64_t kTreeMinShots = 64;
// Each explored stretch of the noiseless run costs at most one run, so the tree explores at most one
// stretch per kShotsPerTreeStretch shots seen (up to kMaxRunTreeStretches, noiseless_run_tree.h).
inline constexpr uint64_t kShotsPerTreeStretch = 32;
// Stretches after the last noise serve only fault-free shots, which replay the explored draws there and
// make the rest themselves: at most one per kShotsPerTailSegment shots seen (up to kMaxRunTreeStretches / 4).
inline constexpr uint64_t kShotsPerTailSegment = 256;
// The tree is rebuilt, sized for the shots seen so far, once they reach this multiple of the shots it was
// sized for; the rebuilds of a sampler therefore cost at most about twice its final tree. Past
// kTreeFullShots every budget is at its cap and the tree is never rebuilt.
inline constexpr uint64_t kTreeRegrowth = 2;

// The cost model choosing between batched and per-shot execution and the batch width (batch_cost.h), ns
// on one core of the AVX-512 build, measured with benchmarks/bench_batched.py (the surface-code memories,
// the cultivation circuits d = 3 and 5, the coherent-noise surface code; benchmarks/README.md gives the
// estimates next to the measured figures).
// Per shot, shot by shot: the opcode table's call_ns and amplitude_ns per instruction run, plus these.
inline constexpr double kShotFixedNs = 250.0;  // reset, first gap draw, tree replay, the poll and the row writes
inline constexpr double kShotFaultNs = 40.0;   // one fault fired: its channel, the next gap, the runs it reopens
// The share of the hazard before a post-selection check that the checks catch: a shot survives a check with
// probability e^(-kCheckCatch * H). The cultivation circuits d = 3 and 5 both discard 1 - e^(-0.6 H) of their
// shots (H the total hazard).
inline constexpr double kCheckCatch = 0.6;
// Batched: per instruction of a batch (shared by its shots), per fault, per record bit and per shot.
inline constexpr double kBatchCallNs = 2.0;     // dispatch of one instruction over the batch
inline constexpr double kBatchWordNs = 0.5;     // one word operation (a frame or record row word)
inline constexpr double kBatchFaultNs = 60.0;   // one fault: its gap draw, its place in site order, firing it
inline constexpr double kBatchRecordNs = 0.2;   // one record bit: resetting and transposing its rows
inline constexpr double kBatchShotNs = 10.0;    // a shot's share of the call and of its batch's set-up
inline constexpr double kBatchDrawNs = 5.0;     // an active measurement's branch weights and draw, per shot
// A batch's amplitude planes (2^k * width * 16 bytes) up to this size run at the table's amplitude_ns;
// beyond it they leave L1 (48 KiB per core here) and each doubling costs this much more per amplitude.
inline constexpr double kBatchCacheBytes = 64.0 * 1024;
inline constexpr double kBatchSpillPerDoubling = 0.3;

}  // namespace quarvo
