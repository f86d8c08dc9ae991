#pragma once

// When amplitude loops run on the OpenMP team. The loop helper itself is svm/parallel_for.inc, which every
// user compiles privately (see svm/README.md); this header is plain data, so any build may include it.

#include <cstdint>

namespace quarvo {

// Amplitude loops run on the OpenMP team exactly when the k they work on is at least this: 2^18 and more
// amplitudes (4 MiB). Below it the team costs more than it saves.
inline constexpr uint32_t kParallelMinRank = 18;

}  // namespace quarvo
