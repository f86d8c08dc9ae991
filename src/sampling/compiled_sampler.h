#pragma once

// A compiled sampler: what the shots of one program share, made once and reused by every call. It holds
// the program (by reference: the program must outlive it and not change; calls check a fingerprint of it),
// the copy with its post-selection checks moved up, the noise-run table and the noiseless run tree, and one
// generator. Consecutive calls continue one stream: a call's shot blocks are the sampler's generator
// advanced by b jumps (sample.h), after which the generator jumps past them; so the first call of a fresh
// sampler seeded with s is exactly `sample(program, shots, s)`, and later calls never repeat its streams.
// The k-fault calls run one stream per call on the calling thread (the generator, which then jumps once).
//
// Which loop a shot runs is decided in one place, `plan_call`, from the switches and the program; its
// decisions are kept in `ShotPlan` and every call's counts in `ShotStats` (shot_loop.h).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bytecode/compiled_module.h"
#include "sampling/k_fault.h"
#include "sampling/noiseless_run_tree_builder.h"
#include "sampling/sample.h"
#include "sampling/shot_loop.h"
#include "svm/batch_state.h"
#include "svm/noise_runs.h"
#include "svm/xoshiro.h"

namespace quarvo {

// Whether shots run batched (svm/batch_state.h): AUTO lets the cost model decide (batch_cost.h), ON batches
// every program that can be batched, OFF never batches.
enum class BatchMode : uint8_t { AUTO, ON, OFF };

// One switch per mechanism, for A/B measurement; with all of them off (and threads 1) a shot is a plain
// execute() of the program as written. None changes what a shot can produce: results are equal in
// distribution, and bit-identical wherever the sampling README's exactness table says so.
struct SamplerSwitches {
    bool share_noiseless_run = true;   // natural-noise shots start from the noiseless run tree
    bool early_postselection = true;   // shots run the copy whose checks sit after their last record
    bool step_over_noise_runs = true;  // runs of noise instructions that cannot fire are passed over whole
    bool defer_array = true;           // array permutations and turns are gathered (svm/deferred_array.inc)
    int threads = 0;                   // most threads a call's shot blocks run on; 0: the OpenMP thread count
    BatchMode batched = BatchMode::AUTO;  // natural-noise shots run W at a time in lockstep
    uint32_t batch_width = 0;             // shots per batch (64 .. kMaxBatchWidth, a multiple of 64); 0: the cost model's
};

// What the planner decided, for the sampler and its latest call.
struct ShotPlan {
    bool early_postselection = false;   // on, and at least one check moves
    bool step_over_noise_runs = false;  // on
    bool defer_array = false;           // on, and the program reaches kDeferMinActive axes
    bool share_noiseless_run = false;   // on, and below kParallelMinRank (whose threaded sums need not repeat)
    bool parallel_blocks = false;       // blocks may use several threads: below kParallelMinRank
    int threads = 1;                    // threads the latest call's blocks could use
    bool tree_used = false;             // the latest call's shots could start from the tree
    uint64_t tree_sized_for = 0;        // shots the tree was sized for (0: no tree)
    uint64_t tree_stretches = 0;         // its explored stretches
    std::string tree_note;              // why the latest call's shots did not use a tree, or empty
    bool batched = false;               // natural-noise shots run batched
    uint32_t batch_width = 0;           // shots per batch when batched
    std::string batch_note;             // what decided: the program's refusal, the switch, or the cost model
    double per_shot_ns = 0.0;           // the cost model's estimate per shot, shot by shot (0: not estimated)
    double batched_ns = 0.0;            // and batched
};

class CompiledSampler {
   public:
    // `program` must outlive the sampler. Seeded from `seed`, or from system entropy.
    CompiledSampler(const CompiledModule &program, std::optional<uint64_t> seed, const SamplerSwitches &switches = {});
    CompiledSampler(const CompiledSampler &) = delete;
    CompiledSampler &operator=(const CompiledSampler &) = delete;

    // Calls may come from several threads; they run one at a time.
    SampleBatch sample(uint32_t shots, const SampleOptions &options = {});
    SurvivorBatch sample_survivors(uint32_t shots, bool keep_records, const SampleOptions &options = {});
    SampleBatch sample_k(uint32_t shots, uint32_t k, const SampleOptions &options = {});
    SurvivorBatch sample_k_survivors(uint32_t shots, uint32_t k, bool keep_records, const SampleOptions &options = {});

    const CompiledModule &program() const { return *program_; }
    const SamplerSwitches &switches() const { return switches_; }
    // Copies, taken under the call lock.
    ShotPlan plan() const;
    ShotStats last_stats() const;
    uint64_t natural_shots_seen() const;

   private:
    // The one place that decides how a call's shots run: builds or regrows the tree for natural noise,
    // records the decisions in plan_, and returns the runner. Called with the lock held.
    ShotRunner plan_call(uint32_t shots, bool natural_noise);
    // Decides once, from the switches, the program and the cost model, whether natural-noise shots run batched.
    void plan_batching();
    void check_program_unchanged() const;

    const CompiledModule *program_;
    SamplerSwitches switches_;
    uint64_t fingerprint_;
    std::optional<CompiledModule> early_;  // the program with its checks moved up, when on and any moves
    const CompiledModule *runs_;           // what shots run: early_ or the program
    std::vector<NoiseRunEnd> noise_runs_;
    std::vector<uint8_t> moved_check_;  // per pc of *runs_: a check early post-selection moved up
    std::unique_ptr<NoiselessRunTree> tree_;
    std::unique_ptr<BatchProgram> batch_;  // when natural-noise shots run batched
    uint64_t tree_sized_for_ = 0;  // natural-noise shots seen when the tree was last built (or tried)
    uint64_t natural_shots_ = 0;   // natural-noise shots seen, the current call's included
    Xoshiro256PlusPlus generator_;
    ShotPlan plan_;
    ShotStats last_stats_;
    mutable std::mutex mutex_;
};

// A cheap fingerprint of what a sampler derives from a program (its bytecode and counters).
uint64_t program_fingerprint(const CompiledModule &program);

// One line per decision and the latest call's counts, for __repr__ and logs.
std::string describe(const ShotPlan &plan);

}  // namespace quarvo
