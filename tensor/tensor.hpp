// tensor::Tensor<T>: a dense row-major n-dimensional array that owns its extents and elements.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "storage.hpp"

namespace tensor {

// Tag for constructors whose caller writes every element itself.
struct uninitialized_t {
    // Being explicit, this constructor keeps a bare {} from converting to the tag, so skipping the
    // zeroing has to be spelled out at the call.
    explicit uninitialized_t() = default;
};
inline constexpr uninitialized_t uninitialized{};

template <typename T>
class Tensor {
public:
    // 0 for a scalar, which has one element and no dims; -1 after a move or release, when both
    // pointers are null.
    std::int32_t rank;
    std::int32_t* dims;
    T* data;

    Tensor() : rank(0), dims(nullptr), data(storage::allocate<T>(1, true)) {}

    Tensor(int rank_, const int* dims_) : Tensor(rank_, dims_, true) {}
    Tensor(int rank_, const int* dims_, uninitialized_t) : Tensor(rank_, dims_, false) {}

    Tensor(int rows, int cols) : Tensor(rows, cols, true) {}
    Tensor(int rows, int cols, uninitialized_t) : Tensor(rows, cols, false) {}

    Tensor(const Tensor& other) : rank(other.rank), dims(nullptr), data(nullptr) {
        // The copy then holds two null pointers, so its destructor frees nothing.
        if (other.rank < 0) return;  // a moved-from source copies as moved-from
        const int count = other.length();
        data = storage::allocate<T>(count, false);
        std::copy(other.data, other.data + count, data);
        if (rank > 0) {
            try {
                // The destructor does not run for an object whose constructor throws, so a failure
                // here has to give the elements back by hand.
                dims = new std::int32_t[rank];
            } catch (...) {
                storage::release(data, count);
                throw;
            }
            std::copy(other.dims, other.dims + rank, dims);
        }
    }

    Tensor(Tensor&& other) noexcept : rank(other.rank), dims(other.dims), data(other.data) {
        other.abandon();
    }

    Tensor& operator=(Tensor&& other) noexcept {
        // Without this test a self-move would free the arrays and then take them over again.
        if (this != &other) {
            release();
            rank = other.rank;
            dims = other.dims;
            data = other.data;
            other.abandon();
        }
        return *this;
    }

    // Copies are always made explicitly, by the copy constructor.
    Tensor& operator=(const Tensor&) = delete;

    ~Tensor() { release(); }

    int get_rank() const { return rank; }

    // 1 for a scalar. The extents of a live tensor without a zero extent multiply to at most
    // INT32_MAX; with a zero extent the others may be anything, so their product is never formed.
    int length() const {
        // A moved-from tensor also answers 1 although it has no data, so release() looks at the
        // pointer first.
        if (rank <= 0) return 1;
        if (std::find(dims, dims + rank, 0) != dims + rank) return 0;
        std::int64_t count = 1;
        for (int axis = 0; axis < rank; ++axis) count *= dims[axis];
        return static_cast<int>(count);
    }

    template <typename... Index>
    T& operator()(Index... index) {
        return data[checked_offset(index...)];
    }

    template <typename... Index>
    const T& operator()(Index... index) const {
        return data[checked_offset(index...)];
    }

    // Row-major position of a validated index list (one entry per axis).
    template <typename IndexList>
    int offset_of(const IndexList& index) const {
        if (rank <= 0) return 0;
        // Works from the last axis, whose stride is 1, to the first. With dims {2, 3, 4} and index
        // {1, 2, 3} the offset goes 3, 3 + 4*2 = 11, 11 + 12*1 = 23, the last of 24 elements.
        int offset = index[rank - 1];
        int stride = 1;
        for (int axis = rank - 2; axis >= 0; --axis) {
            stride *= dims[axis + 1];
            offset += stride * index[axis];
        }
        return offset;
    }

    std::string to_string() const;

private:
    Tensor(int rank_, const int* dims_, bool zeroed) : rank(0), dims(nullptr), data(nullptr) {
        if (rank_ < 0) throw std::runtime_error("Error: Null tensor, rank is invalid!");
        if (rank_ == 0) {
            // A scalar is zeroed even when the caller passed the uninitialized tag.
            data = storage::allocate<T>(1, true);
            return;
        }
        if (dims_ == nullptr) throw std::runtime_error("Error: Null tensor, dims is invalid!");
        // Counting comes before either allocation, so refused extents leave nothing to free.
        const int count = storage::checked_count(rank_, dims_);
        dims = new std::int32_t[rank_];
        std::copy(dims_, dims_ + rank_, dims);
        try {
            data = storage::allocate<T>(count, zeroed);
        } catch (...) {
            delete[] dims;
            throw;
        }
        rank = rank_;
    }

    Tensor(int rows, int cols, bool zeroed) : rank(0), dims(nullptr), data(nullptr) {
        // The temporary does the checks and allocations; the move assignment then releases this
        // object's null pointers and takes over its arrays.
        const int extents[2] = {rows, cols};
        *this = Tensor(2, extents, zeroed);
    }

    template <typename... Index>
    int checked_offset(Index... index) const {
        if (static_cast<int>(sizeof...(Index)) != rank)
            throw std::runtime_error("Error: incorrect number of indexes");
        // The trailing 0 keeps the array from having no entries when a scalar is read with t();
        // offset_of never reads it.
        const int list[] = {static_cast<int>(index)..., 0};
        return offset_of(list);
    }

    void release() noexcept {
        if (data != nullptr) {
            // The elements go first because length() still needs rank and dims, and
            // storage::release must get the count the array was allocated with.
            storage::release(data, length());
            data = nullptr;
        }
        rank = -1;
        delete[] dims;
        dims = nullptr;
    }

    void abandon() noexcept {
        rank = -1;
        dims = nullptr;
        data = nullptr;
    }
};

}  // namespace tensor

#include "text_form.hpp"
