/*
 * Implements the two mask predicates and the arena constructor. Both predicates walk the X and Z
 * words in step, and the constructor checks the byte total before sizing three parallel buffers: X
 * words, Z words and signs.
 */
#include "hir/pauli_mask.h"

#include <bit>
#include <limits>
#include <new>

#include "common/allocation_check.h"

namespace quarvo {

bool is_identity(ConstPauliMaskView mask) {
    for (size_t k = 0; k < mask.num_words(); ++k) {
        if (mask.x[k] != 0 || mask.z[k] != 0) {
            return false;
        }
    }
    return true;
}

bool commutes(ConstPauliMaskView a, ConstPauliMaskView b) {
    unsigned parity = 0;
    // Only a's width is read, so b must have at least as many words.
    for (size_t k = 0; k < a.num_words(); ++k) {
        // Each term marks the qubits where one mask has X and the other has Z; the XOR leaves the
        // qubits whose Paulis anticommute. Only the parity of their count matters. X0 against Z0
        // gives 1 ^ 0 = 1 (anticommute), while Y0 against Y0 gives 1 ^ 1 = 0 (commute).
        parity ^= std::popcount((a.x[k] & b.z[k]) ^ (a.z[k] & b.x[k])) & 1;
    }
    return parity == 0;
}

PauliMaskArena::PauliMaskArena(uint32_t num_qubits, uint64_t capacity)
    : num_words(static_cast<uint32_t>((static_cast<uint64_t>(num_qubits) + 63) / 64)) {
    // The word count must not wrap around size_t.
    if (num_words != 0 && capacity > std::numeric_limits<size_t>::max() / sizeof(uint64_t) / num_words) {
        throw std::bad_alloc();
    }
    const size_t words = static_cast<size_t>(capacity) * num_words;
    // The bytes asked for are 16 per word index (one X and one Z word) plus one sign byte per
    // slot. For 65 qubits and 4 slots this is 8 * 16 + 4 = 132.
    check_allocation(saturating_mul(words, 2 * sizeof(uint64_t)) + capacity,
                     "a Pauli-mask arena of " + std::to_string(capacity) + " masks over " +
                         std::to_string(num_qubits) + " qubits");
    x_words.assign(words, 0);
    z_words.assign(words, 0);
    signs.assign(static_cast<size_t>(capacity), 0);
}

}  // namespace quarvo
