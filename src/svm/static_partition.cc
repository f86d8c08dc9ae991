/*
 * Gives each thread one contiguous block, and the first n % T threads take one more iteration: n =
 * 10 and T = 4 give [0,3), [3,6), [6,8), [8,10).
 */
#include "svm/static_partition.h"

namespace quarvo {

IterationRange static_partition(uint64_t n, uint64_t thread, uint64_t num_threads) {
    const uint64_t q = n / num_threads;
    const uint64_t r = n % num_threads;
    if (thread < r) {
        return {thread * (q + 1), thread * (q + 1) + q + 1};
    }
    return {r + thread * q, r + thread * q + q};
}

}  // namespace quarvo
