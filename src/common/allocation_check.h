#pragma once

// Large allocations are checked before they are made: a request that cannot be met raises an
// AllocationError naming what did not fit, instead of a bare std::bad_alloc or (for code such as stim's
// bit tables, which does not check what malloc returns) a crash.

#include <cstdint>
#include <new>
#include <string>

namespace quarvo {

// A std::bad_alloc whose what() names the allocation that did not fit.
class AllocationError : public std::bad_alloc {
   public:
    explicit AllocationError(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }

   private:
    std::string message_;
};

// Throws AllocationError unless `bytes` more bytes can be had now: the request must not exceed the
// machine's physical memory nor the process's address-space and data limits, and a trial allocation of
// that size must succeed. `what` names the data, for example "the Clifford tableau of 65536 qubits".
// Requests below 64 MiB are not checked.
void check_allocation(uint64_t bytes, const std::string &what);

// Multiplies two sizes, saturating at UINT64_MAX instead of wrapping.
uint64_t saturating_mul(uint64_t a, uint64_t b);

// Bytes of one stim::Tableau<64> over `num_qubits` qubits (four square bit tables and two sign rows).
uint64_t tableau_bytes(uint64_t num_qubits);

}  // namespace quarvo
