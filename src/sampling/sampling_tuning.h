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

// Shots per batch when batched (SamplerSwitches::batch_width 0): 512 ran 8-17 % faster than 256 on the
// surface-code memories d = 3 to 11 (benchmarks/README.md, "Shot-batched execution"): half the dispatches
// per shot, and a d = 11 batch's rows still fit in L2.
inline constexpr uint32_t kBatchWidth = 512;

// The cost model choosing between batched and per-shot execution (batch_cost.h), ns on one core of the
// AVX-512 build, fitted to benchmarks/bench_batched.py's two paths on the surface-code memories d = 3 to 11
// at W = 512 (the estimates land within 1.3x of the measured figures; only their comparison matters).
// Per shot, shot by shot: the opcode table's call_ns and amplitude_ns per instruction run, plus these.
inline constexpr double kShotFixedNs = 250.0;  // reset, first gap draw, tree replay, the poll and the row writes
inline constexpr double kShotFaultNs = 40.0;   // one fault fired: its channel, the next gap, the runs it reopens
// Batched: per instruction of a batch (shared by its shots), per fault, per record bit and per shot.
inline constexpr double kBatchCallNs = 2.0;     // dispatch of one instruction over the batch
inline constexpr double kBatchWordNs = 0.5;     // one word operation (a frame or record row word)
inline constexpr double kBatchFaultNs = 60.0;   // one fault: its gap draw, its place in site order, firing it
inline constexpr double kBatchRecordNs = 0.2;   // one record bit: resetting and transposing its rows
inline constexpr double kBatchShotNs = 10.0;    // a shot's share of the call and of its batch's set-up

}  // namespace quarvo
