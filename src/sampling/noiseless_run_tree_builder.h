#pragma once

// Building the noiseless run tree (noiseless_run_tree.h): walks of the noiseless run, one instruction at a
// time, that take snapshots before runs of noise instructions, step over draws that change nothing a shot
// can observe, follow the other outcome of a hidden draw alongside while it differs only in frame bits,
// and stop at the first draw that matters, whose outcomes are explored next, the likeliest first.

#include <cstdint>
#include <memory>
#include <vector>

#include "sampling/noiseless_run_tree.h"
#include "svm/noise_runs.h"

namespace quarvo {

struct CompiledModule;

// Snapshot memory of one call stays below this many bytes; snapshots are thinned evenly to fit.
inline constexpr uint64_t kRunTreeBudgetBytes = uint64_t{32} << 20;

// At most this many stretches per call, however many shots it has.
inline constexpr uint32_t kMaxRunTreeStretches = 1024;

// The stretches of `program`, at most `max_stretches` of them, the likeliest outcomes first, of which at
// most `max_tail_stretches` follow draws with no noise after them (they serve fault-free shots only); null
// when shots cannot share the noiseless run: it stops at a draw that cannot be replayed before its first
// noise site, the program's sites are not in instruction order, or its arrays are large enough for the
// kernels to run on the team (snapshots of 4 MiB and more would not fit the budget).
std::unique_ptr<NoiselessRunTree> build_noiseless_run_tree(const CompiledModule &program,
                                                           const std::vector<NoiseRunEnd> &noise_runs,
                                                           uint32_t max_stretches = kMaxRunTreeStretches,
                                                           uint32_t max_tail_stretches = 0);

// Cuts the branches after a draw where no snapshot beyond it saves work (each is cheaper to reach by running
// on): a shot there runs on in one call instead of stopping at every draw. Shots are the same either way.
void prune_unhelpful_branches(NoiselessRunTree &tree);

}  // namespace quarvo
