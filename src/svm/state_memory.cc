#include "svm/state_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace quarvo {

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kHugePage = 0x200000;
// 16 * 2^rank bytes no longer fit in 64 bits from this rank on.
constexpr uint32_t kUnaddressableRank = 59;

uint64_t round_up(uint64_t x, uint64_t unit) { return (x + unit - 1) / unit * unit; }

std::string gib(uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
    return buf;
}

}  // namespace

uint64_t state_buffer_bytes(uint32_t peak_rank) {
    const uint64_t bytes = round_up((uint64_t{1} << peak_rank) * 16, kPage);
    return bytes >= kHugePage ? round_up(bytes, kHugePage) : bytes;
}

uint64_t usable_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    uint64_t limit = std::numeric_limits<uint64_t>::max();
    if (pages > 0 && page_size > 0) {
        limit = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
    }
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit rl{};
        if (getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
            limit = std::min<uint64_t>(limit, rl.rlim_cur);
        }
    }
    return limit;
}

void check_state_fits(uint32_t peak_rank) {
    if (peak_rank >= kUnaddressableRank) {
        throw StateTooLarge("Peak rank " + std::to_string(peak_rank) + " needs a state of 2^" +
                            std::to_string(peak_rank + 4) + " bytes, more than any machine can address");
    }
    const uint64_t bytes = state_buffer_bytes(peak_rank);
    const uint64_t usable = usable_memory_bytes();
    if (bytes > usable) {
        throw StateTooLarge("Peak rank " + std::to_string(peak_rank) + " needs a state of " + std::to_string(bytes) +
                            " bytes (" + gib(bytes) + "), more than the " + std::to_string(usable) + " bytes (" +
                            gib(usable) + ") of memory available to this process");
    }
}

}  // namespace quarvo
