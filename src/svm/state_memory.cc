/*
 * Works out the bytes a state's amplitude buffer takes, and refuses with a readable StateTooLarge
 * any rank whose buffer exceeds what the process may allocate. The allowance starts at physical
 * memory. It is lowered to what remains under RLIMIT_AS or RLIMIT_DATA after subtracting current
 * usage read from /proc/self/statm, and the tightest bound's reason is kept for the message.
 */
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
    // Rank 16 needs 65536 * 16 = 1 MiB, a whole number of pages, so it stays as is. Rank 17 needs
    // exactly 2 MiB, and from there the size rounds up to whole 2 MiB huge pages.
    const uint64_t bytes = round_up((uint64_t{1} << peak_rank) * 16, kPage);
    return bytes >= kHugePage ? round_up(bytes, kHugePage) : bytes;
}

namespace {

// Pages of this process's address space (statm field 0) and of its data and stack (field 5), which the
// address-space and data limits count; 0 when /proc cannot tell.
struct MemoryInUse {
    uint64_t address_space = 0;
    uint64_t data = 0;
};

MemoryInUse memory_in_use() {
    MemoryInUse out;
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return out;
    }
    unsigned long long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    if (std::fscanf(f, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &text, &lib, &data) == 6) {
        // statm counts in pages, so the counts are scaled by the page size, using 4096 when
        // sysconf cannot report it.
        const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
        out.address_space = size * page;
        out.data = data * page;
    }
    std::fclose(f);
    return out;
}

}  // namespace

MemoryAllowance memory_allowance() {
    MemoryAllowance out;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page_size > 0) {
        out.bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
        out.reason = "the machine's physical memory";
    }
    const MemoryInUse used = memory_in_use();
    const struct {
        int resource;
        const char *name;
        uint64_t in_use;
    } limits[] = {{RLIMIT_AS, "RLIMIT_AS", used.address_space}, {RLIMIT_DATA, "RLIMIT_DATA", used.data}};
    for (const auto &limit : limits) {
        rlimit rl{};
        // A limit that cannot be read, or has no limit set, leaves the allowance as it is.
        if (getrlimit(limit.resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
            continue;
        }
        const uint64_t cap = rl.rlim_cur;
        // Usage already above the cap gives an allowance of 0 instead of an unsigned wrap.
        const uint64_t left = cap > limit.in_use ? cap - limit.in_use : 0;
        // Only a strictly smaller bound replaces the current one, so on a tie the earlier reason
        // is kept.
        if (left < out.bytes) {
            out.bytes = left;
            out.reason = "what is left of the " + std::string(limit.name) + " limit of " + std::to_string(cap) +
                         " bytes (" + gib(cap) + ", " + gib(limit.in_use) + " in use)";
        }
    }
    return out;
}

uint64_t usable_memory_bytes() { return memory_allowance().bytes; }

void check_state_fits(uint32_t peak_rank) {
    // Ranks from 59 up are refused before calling state_buffer_bytes, which requires a rank below
    // 59.
    if (peak_rank >= kUnaddressableRank) {
        throw StateTooLarge("Peak rank " + std::to_string(peak_rank) + " needs a state of 2^" +
                            std::to_string(peak_rank + 4) + " bytes, more than any machine can address");
    }
    const uint64_t bytes = state_buffer_bytes(peak_rank);
    const MemoryAllowance allowed = memory_allowance();
    if (bytes > allowed.bytes) {
        throw StateTooLarge("Peak rank " + std::to_string(peak_rank) + " needs a state of " + std::to_string(bytes) +
                            " bytes (" + gib(bytes) + "), more than the " + std::to_string(allowed.bytes) +
                            " bytes (" + gib(allowed.bytes) + ") this process may allocate: " + allowed.reason);
    }
}

}  // namespace quarvo
