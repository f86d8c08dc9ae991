#pragma once

// A standard allocator whose storage starts on an `Alignment`-byte boundary; the VM's dispatch loop reads
// the bytecode vector with wide loads.

#include <cstddef>
#include <limits>
#include <new>

namespace quarvo {

template <typename T, size_t Alignment>
struct AlignedAllocator {
    static_assert(Alignment >= alignof(T) && (Alignment & (Alignment - 1)) == 0);

    using value_type = T;
    template <typename U>
    struct rebind {
        using other = AlignedAllocator<U, Alignment>;
    };

    AlignedAllocator() noexcept = default;
    template <typename U>
    AlignedAllocator(const AlignedAllocator<U, Alignment> &) noexcept {}

    T *allocate(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T *>(::operator new(n * sizeof(T), std::align_val_t{Alignment}));
    }
    void deallocate(T *p, size_t) noexcept { ::operator delete(p, std::align_val_t{Alignment}); }

    template <typename U>
    bool operator==(const AlignedAllocator<U, Alignment> &) const noexcept {
        return true;
    }
};

}  // namespace quarvo
