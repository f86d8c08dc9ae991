#pragma once

// Fixed-width signed Pauli masks stored side by side in an arena. Kept free of stim: the VM's per-ISA
// translation units include this header.

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace quarvo {

// A non-owning run of words. W may be const-qualified for read-only views.
template <typename W>
struct BasicMaskView {
    W *ptr = nullptr;       // first word of the run
    size_t num_words = 0;  // words in the run

    size_t size() const { return num_words; }
    W &operator[](size_t k) const { return ptr[k]; }
    W *begin() const { return ptr; }
    W *end() const { return ptr + num_words; }

    // A mutable run may be read through a const view.
    operator BasicMaskView<const std::remove_const_t<W>>() const { return {ptr, num_words}; }
};

// View of one arena slot: (-1)^sign times the product of per-qubit Paulis, (x,z) = (0,0) I, (1,0) X,
// (1,1) Y, (0,1) Z; qubit q is bit q % 64 of word q / 64.
template <typename W>
struct BasicPauliMaskView {
    using SignByte = std::conditional_t<std::is_const_v<W>, const uint8_t, uint8_t>;

    BasicMaskView<W> x;      // X bits of the slot
    BasicMaskView<W> z;      // Z bits of the slot
    SignByte *sign = nullptr;  // the slot's sign byte, 0 or 1

    size_t num_words() const { return x.num_words; }
    // Qubit q's (x, z) bits; q must be below 64 * num_words().
    bool x_bit(size_t q) const { return (x[q >> 6] >> (q & 63)) & 1; }
    bool z_bit(size_t q) const { return (z[q >> 6] >> (q & 63)) & 1; }

    operator BasicPauliMaskView<const std::remove_const_t<W>>() const { return {x, z, sign}; }
};

using PauliMaskView = BasicPauliMaskView<uint64_t>;
using ConstPauliMaskView = BasicPauliMaskView<const uint64_t>;

// True when every X and Z bit is clear (the sign is not looked at).
bool is_identity(ConstPauliMaskView mask);

// True when the two (equal-width) masks commute; signs never matter.
bool commutes(ConstPauliMaskView a, ConstPauliMaskView b);

// A fixed number of mask slots over one qubit count; never grows after construction, so slot views stay
// valid until the arena is destroyed or reassigned.
struct PauliMaskArena {
    uint32_t num_words = 0;       // words per half, ceil(num_qubits / 64)
    std::vector<uint64_t> x_words;  // capacity * num_words; slot i at [i * num_words, (i + 1) * num_words)
    std::vector<uint64_t> z_words;  // same layout for Z bits
    std::vector<uint8_t> signs;     // one sign byte per slot

    PauliMaskArena() = default;
    // Every slot starts as +I. Throws std::bad_alloc when the storage cannot be had.
    PauliMaskArena(uint32_t num_qubits, uint64_t capacity);

    uint64_t capacity() const { return signs.size(); }

    // `slot` must be below capacity().
    PauliMaskView at(uint64_t slot) {
        return {{x_words.data() + slot * num_words, num_words},
                {z_words.data() + slot * num_words, num_words},
                signs.data() + slot};
    }
    ConstPauliMaskView at(uint64_t slot) const {
        return {{x_words.data() + slot * num_words, num_words},
                {z_words.data() + slot * num_words, num_words},
                signs.data() + slot};
    }
};

}  // namespace quarvo
