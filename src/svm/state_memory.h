#pragma once

// Whether the amplitude buffer of a state fits in this machine's memory, checked before anything is
// allocated, so that a program of too high a peak rank fails with a message instead of paging the
// machine to a halt or dying in the allocator.

#include <cstdint>
#include <new>
#include <string>

namespace quarvo {

// An allocation refused up front; a std::bad_alloc (Python: MemoryError) that carries its reason.
class StateTooLarge : public std::bad_alloc {
   public:
    explicit StateTooLarge(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }

   private:
    std::string message_;
};

// Bytes the state buffer of `peak_rank` takes as SchrodingerState allocates it (whole pages, or whole
// 2 MiB huge pages from 2 MiB on). `peak_rank` must be below 59.
uint64_t state_buffer_bytes(uint32_t peak_rank);

// How much a new buffer may take, and why: physical memory, or what is left of the address-space
// (RLIMIT_AS) or data (RLIMIT_DATA) limit after what the process already uses, whichever is least.
struct MemoryAllowance {
    uint64_t bytes = UINT64_MAX;
    std::string reason = "no limit known";
};
MemoryAllowance memory_allowance();

// memory_allowance().bytes.
uint64_t usable_memory_bytes();

// Throws StateTooLarge, naming the rank and the bytes, when the buffer of `peak_rank` cannot fit.
void check_state_fits(uint32_t peak_rank);

}  // namespace quarvo
