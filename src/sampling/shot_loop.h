#pragma once

// The shot loops every sampler shares: record buffers sized and filled as the options say, one state per
// call, the poll between shots. The samplers differ only in how a shot's faults are chosen before it runs
// (natural noise gaps, or exactly k forced faults).

#include <cstdint>
#include <functional>
#include <optional>

#include "sampling/sample.h"

namespace quarvo {

// Prepares one shot's faults in the state, just before the shot runs.
using ShotFaults = std::function<void(SchrodingerState &)>;
// Builds the call's ShotFaults; called once, after the record buffers are sized and before any shot, so
// that the checks it makes come after the buffer-size checks.
using MakeShotFaults = std::function<ShotFaults()>;

// With `shot_blocks` false every shot draws from one generator stream on the calling thread. With it
// true the shots run in blocks of kShotBlock (sample.h): block b from the call's generator advanced by b
// jumps, on up to the OpenMP thread count below kParallelMinRank, each thread with its own state; the
// ShotFaults is then shared by the threads and must not keep state of its own.

// `shots` rows, one per shot, in shot order.
SampleBatch sample_shots(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                         const SampleOptions &options, const MakeShotFaults &make_faults, bool shot_blocks = false);

// Counters of every shot; rows of the surviving shots when `keep_records`, in shot order.
SurvivorBatch sample_surviving_shots(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                                     bool keep_records, const SampleOptions &options,
                                     const MakeShotFaults &make_faults, bool shot_blocks = false);

}  // namespace quarvo
