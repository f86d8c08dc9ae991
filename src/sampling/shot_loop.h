#pragma once

// The shot loops every sampler shares: record buffers sized and filled as the options say, one state per
// thread, the poll between shots, and the counts of where the shots went. The samplers differ only in how
// a shot's faults are chosen before it runs (natural noise gaps, or exactly k forced faults); how a shot
// runs (which program, which loop, from which snapshot) is a ShotRunner the compiled sampler plans.

#include <cstdint>
#include <functional>

#include "sampling/sample.h"
#include "svm/exec_context.h"  // RunSpan, SpanCounts
#include "svm/xoshiro.h"

namespace quarvo {

struct NoiselessRunTree;
struct BatchProgram;

// Calls options.poll between shots when enough time has passed since the last call.
class ShotPoller {
   public:
    explicit ShotPoller(const SampleOptions &options);
    // Reads a coarse clock (a few ns); calls poll only every ~50 ms.
    void after_shot();

   private:
    const std::function<void()> *poll_;  // null without a poll function
    int64_t last_ns_ = 0;
};

// Observable j of the state's record XOR the program's expected parity for j (when it has one).
uint8_t normalised_observable(const CompiledModule &program, const SchrodingerState &state, uint32_t j);

// Prepares one shot's faults in the state, just before the shot runs.
using ShotFaults = std::function<void(SchrodingerState &)>;
// Builds the call's ShotFaults; called once, after the record buffers are sized and before any shot, so
// that the checks it makes come after the buffer-size checks.
using MakeShotFaults = std::function<ShotFaults()>;

// How a call's shots run; shared read-only by the threads.
struct ShotRunner {
    const CompiledModule *program = nullptr;  // what every shot runs (maybe the early-post-selection copy)
    RunSpan span;  // noise runs, stepping and deferral of every run (begin, end and counts are set per run)
    // Shots without forced faults start from the noiseless run's snapshots; null: every shot from the start.
    const NoiselessRunTree *tree = nullptr;
    const uint8_t *moved_check = nullptr;  // per pc of *program: a check early post-selection moved up; or null
    // True: blocks of kShotBlock (sample.h), block b from the generator advanced by b jumps, on up to
    // `threads` threads each with its own state (the ShotFaults is then shared by the threads and must not
    // keep state of its own). False: one stream on the calling thread.
    bool shot_blocks = true;
    int threads = 1;
    // Not null: the shots of each block run batched, `batch_width` at a time in lockstep, from the block's
    // stream (svm/batch_state.h); the tree and the per-shot faults are not used.
    const BatchProgram *batch = nullptr;
    uint32_t batch_width = 0;
};

// Where a call's shots went. from_start + from_snapshot + final_state == shots.
struct ShotStats {
    uint64_t shots = 0;
    uint64_t from_start = 0;     // ran from the start of the program
    uint64_t from_snapshot = 0;  // started from a snapshot of the noiseless run before their first fault
    uint64_t final_state = 0;    // fault-free: replayed the explored draws and restored the final state
    uint64_t discarded = 0;      // failed a post-selection check
    uint64_t discarded_early = 0;  // of those, stopped at a check early post-selection had moved up
    uint64_t instructions = 0;     // instructions run (dispatched, gathered or in frame-gate runs)
    uint64_t stepped_over = 0;     // noise instructions passed over in runs that could not fire
    uint64_t threads = 0;          // threads the shot blocks ran on
    uint64_t batches = 0;          // batches run (batched shots count as from_start; instructions per batch)

    void add(const ShotStats &other);
};

// `shots` rows, one per shot, in shot order. The generator is the stream's start; on return it is past
// every stream the call used (advanced by one jump per block, or one jump for a single stream).
SampleBatch sample_shots(const ShotRunner &runner, uint32_t shots, Xoshiro256PlusPlus &generator,
                         const SampleOptions &options, const MakeShotFaults &make_faults, ShotStats &stats);

// Counters of every shot; rows of the surviving shots when `keep_records`, in shot order.
SurvivorBatch sample_surviving_shots(const ShotRunner &runner, uint32_t shots, Xoshiro256PlusPlus &generator,
                                     bool keep_records, const SampleOptions &options,
                                     const MakeShotFaults &make_faults, ShotStats &stats);

}  // namespace quarvo
