// Element storage of a tensor: checked element counts and the one way arrays are made and freed.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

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

// Arrays are made with array new. Zeroing is the default so that no unset heap memory ever
// reaches a caller; operations that write every element themselves ask for `zeroed = false`.
template <typename T>
T* allocate(int count, bool zeroed) {
    T* array = new T[count > 0 ? count : 1];
    if (zeroed) std::memset(array, 0, sizeof(T) * static_cast<std::size_t>(count > 0 ? count : 1));
    return array;
}

template <typename T>
void release(T* array) noexcept {
    delete[] array;
}

}  // namespace tensor::storage
