// The detector's scratch memory (class maps, magnitudes), kept from one call to the next: calls on
// pictures of one size then fault in no new pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tensor/kept_arrays.hpp"

namespace imaging::schedules {

// `bytes` bytes, uninitialized: memory a former call gave back when it fits (at most twice as
// large), else fresh memory (asking for huge pages when large). Given back when it goes, while
// what is kept stays within kept_memory_bytes: calls on several threads at once each reuse their
// own.
class ReusedMemory {
public:
    explicit ReusedMemory(std::size_t bytes);
    ~ReusedMemory();
    ReusedMemory(const ReusedMemory&) = delete;
    ReusedMemory& operator=(const ReusedMemory&) = delete;

    std::uint8_t* data() const { return memory_.get(); }

private:
    std::unique_ptr<std::uint8_t[]> memory_;
    std::size_t bytes_;
};

// Larger blocks are not kept: a process should not hold a picture's worth of memory it no longer
// uses.
constexpr std::size_t kept_memory_bytes = tensor::storage::kept_array_bytes;

}  // namespace imaging::schedules
