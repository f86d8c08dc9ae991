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

}  // namespace quarvo
