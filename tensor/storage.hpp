// Element storage of a tensor: checked element counts and the one way arrays are made and freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "tensor/kept_arrays.hpp"

namespace tensor::storage {

// Number of elements addressed by `rank` extents, or throws std::bad_array_new_length when the
// count does not fit a 32-bit signed int or an extent is negative. Exact, never overflows.
inline int checked_count(int rank, const int* dims) {
    std::int64_t count = 1;
    for (int axis = 0; axis < rank; ++axis) {
        if (dims[axis] < 0) throw std::bad_array_new_length();
        if (dims[axis] == 0) count = 0;
    }
    if (count == 0) return 0;
    for (int axis = 0; axis < rank; ++axis) {
        count *= dims[axis];
        if (count > INT32_MAX) throw std::bad_array_new_length();
    }
    return static_cast<int>(count);
}

// Arrays from here up ask for huge pages.
constexpr std::size_t large_array_bytes = std::size_t{4} << 20;

// Arrays from here up are kept for reuse when freed. The C library hands the memory of smaller
// ones to the next allocation by itself; larger ones it gives back to the system once a few are
// freed together (a chain of stages dropped at once), and the next call faults them all in again.
constexpr std::size_t kept_from_bytes = std::size_t{64} << 10;

// Large arrays ask for transparent huge pages on the 2 MiB-aligned part of their memory: the
// first write to each fresh 4 KiB page costs a fault that can outweigh the work done on it, and
// one huge page replaces 512 of them. Only a hint: the array stays an ordinary array new.
inline void advise_huge_pages(void* array, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    if (bytes < large_array_bytes) return;
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(array);
    const std::uintptr_t begin = (start + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t end = (start + bytes) & ~(huge_page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)array;
    (void)bytes;
#endif
}

// Arrays are made with array new. Zeroing is the default so that no unset heap memory ever
// reaches a caller; operations that write every element themselves ask for `zeroed = false`.
template <typename T>
T* allocate(int count, bool zeroed) {
    const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 1;
    const std::size_t bytes = sizeof(T) * n;
    std::size_t kept_count = 0;
    T* array = bytes >= kept_from_bytes ? kept_arrays<T>().take(n, kept_count) : nullptr;
    if (!array) {
        array = new T[n];
        advise_huge_pages(array, bytes);
    }
    if (zeroed) std::memset(array, 0, bytes);
    return array;
}

// Frees what allocate<T>(count, ...) made.
template <typename T>
void release(T* array, int count) noexcept {
    const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 1;
    const std::size_t bytes = sizeof(T) * n;
    if (array && bytes >= kept_from_bytes && kept_arrays<T>().keep(array, n)) return;
    delete[] array;
}

}  // namespace tensor::storage
