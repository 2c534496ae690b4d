// The detector's scratch memory (class maps, magnitudes), kept from one call to the next: calls on
// pictures of one size then fault in no new pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tensor/kept_arrays.hpp"

namespace imaging::schedules {

// `bytes` bytes, uninitialized, from the kept arrays when one fits (its size in `kept`), else
// fresh; and given back to them, or freed. Only arrays as large as tensor storage keeps go to
// the store: the C library reuses smaller ones by itself, and they need not take its lock.
std::uint8_t* take_memory(std::size_t bytes, std::size_t& kept);
void give_back(std::uint8_t* memory, std::size_t bytes) noexcept;

// `bytes` bytes, uninitialized: memory a former call gave back when it fits (at most twice as
// large), else fresh memory (asking for huge pages when large). Given back when it goes, while
// what is kept stays within kept_memory_bytes: calls on several threads at once each reuse their
// own.
class ReusedMemory {
public:
    ReusedMemory() = default;  // none
    explicit ReusedMemory(std::size_t bytes);
    ~ReusedMemory();
    ReusedMemory(ReusedMemory&& other) noexcept
        : memory_(std::move(other.memory_)), bytes_(std::exchange(other.bytes_, 0)) {}
    ReusedMemory& operator=(ReusedMemory&& other) noexcept {
        ReusedMemory gone(std::move(*this));
        memory_ = std::move(other.memory_);
        bytes_ = std::exchange(other.bytes_, 0);
        return *this;
    }

    std::uint8_t* data() const { return memory_.get(); }

private:
    std::unique_ptr<std::uint8_t[]> memory_;
    std::size_t bytes_ = 0;
};

// An allocator of memory kept from one call to the next, as ReusedMemory is, for a call's
// scratch vectors.
template <typename T>
struct Reused {
    using value_type = T;

    Reused() = default;
    template <typename U>
    Reused(const Reused<U>&) noexcept {}

    T* allocate(std::size_t n) {
        std::size_t kept = 0;
        return reinterpret_cast<T*>(take_memory(n * sizeof(T), kept));
    }
    void deallocate(T* p, std::size_t n) noexcept { give_back(reinterpret_cast<std::uint8_t*>(p), n * sizeof(T)); }

    template <typename U>
    bool operator==(const Reused<U>&) const noexcept { return true; }
    template <typename U>
    bool operator!=(const Reused<U>&) const noexcept { return false; }
};

// A vector in memory kept from one call to the next, its new values zero as a std::vector's.
template <typename T>
using ReusedVector = std::vector<T, Reused<T>>;

// Larger blocks are not kept: a process should not hold a picture's worth of memory it no longer
// uses.
constexpr std::size_t kept_memory_bytes = tensor::storage::kept_array_bytes;

}  // namespace imaging::schedules
