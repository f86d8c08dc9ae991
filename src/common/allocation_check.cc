/*
 * Guards large allocations: check_allocation caps a byte count at the smallest of physical memory
 * and the process's address-space and data soft limits, confirms it with a trial malloc that is
 * freed at once, and throws AllocationError with a readable size when either test fails.
 * saturating_mul and tableau_bytes compute sizes that stop at UINT64_MAX instead of wrapping, so
 * an oversized request fails the check rather than looking small.
 */
#include "common/allocation_check.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace quarvo {

namespace {

// Requests below 64 MiB return at once, with no system calls and no trial allocation.
constexpr uint64_t kUncheckedBytes = uint64_t{64} << 20;

uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // A non-positive sysconf answer means the size is unknown, and UINT64_MAX keeps it from
    // lowering the cap.
    if (pages <= 0 || page_size <= 0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return saturating_mul(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size));
}

uint64_t soft_limit(int resource) {
    rlimit limit{};
    // A failed query or an unlimited limit gives UINT64_MAX, so it never wins the minimum in
    // check_allocation.
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

std::string describe(uint64_t bytes) {
    const uint64_t mib = uint64_t{1} << 20;
    // From 1 MiB on the size is rounded up to whole MiB: 64 MiB plus one byte prints as 65 MiB.
    if (bytes >= mib) {
        return std::to_string((bytes + mib - 1) / mib) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

}  // namespace

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) {
        return std::numeric_limits<uint64_t>::max();
    }
    return a * b;
}

uint64_t tableau_bytes(uint64_t num_qubits) {
    const uint64_t words = (num_qubits + 63) / 64;
    // For 100 qubits: words = 2, each table is 128 × 2 × 8 = 2048 bytes, four tables make 8192,
    // and 2 × 2 × 8 = 32 sign bytes bring it to 8224.
    const uint64_t table = saturating_mul(saturating_mul(words * 64, words), 8);
    return saturating_mul(table, 4) + 2 * words * 8;
}

void check_allocation(uint64_t bytes, const std::string &what) {
    if (bytes < kUncheckedBytes) {
        return;
    }
    const uint64_t cap = std::min({physical_memory_bytes(), soft_limit(RLIMIT_AS), soft_limit(RLIMIT_DATA)});
    // The size_t bound keeps the cast for malloc from truncating where size_t is narrower than 64
    // bits.
    bool fits = bytes <= cap && bytes <= std::numeric_limits<size_t>::max();
    if (fits) {
        // A large malloc is a fresh mapping: trying it costs no page of memory, and it fails exactly when
        // the address-space limits or the kernel's overcommit policy would refuse the real request.
        void *trial = std::malloc(static_cast<size_t>(bytes));
        fits = trial != nullptr;
        std::free(trial);
    }
    if (!fits) {
        throw AllocationError("Not enough memory for " + what + " (" + describe(bytes) + ")");
    }
}

}  // namespace quarvo
