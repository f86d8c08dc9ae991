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

// `shots` rows, one per shot, in shot order.
SampleBatch sample_shots(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                         const SampleOptions &options, const MakeShotFaults &make_faults);

// Counters of every shot; rows of the surviving shots when `keep_records`.
SurvivorBatch sample_surviving_shots(const CompiledModule &program, uint32_t shots, std::optional<uint64_t> seed,
                                     bool keep_records, const SampleOptions &options,
                                     const MakeShotFaults &make_faults);

}  // namespace quarvo
