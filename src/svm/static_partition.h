#pragma once

// The static split of a parallel loop: with T threads, q = n / T and r = n % T, thread t < r takes q + 1
// iterations from t * (q + 1), thread t >= r takes q iterations from r + t * q. Out of line, so the
// per-ISA builds keep their own private copy instead of sharing this one.

#include <cstdint>

namespace quarvo {

struct IterationRange {
    uint64_t begin;  // first iteration of the thread
    uint64_t end;    // one past its last iteration
};

IterationRange static_partition(uint64_t n, uint64_t thread, uint64_t num_threads);

// Amplitude loops go parallel exactly when they work on at least 2^18 amplitudes (k > 17).
inline constexpr uint32_t kParallelRank = 18;

}  // namespace quarvo
