// The detector's scratch memory (class maps, magnitudes), kept from one call to the next: calls on
// pictures of one size then fault in no new pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace imaging::schedules {

// `bytes` bytes, uninitialized: the memory a former call gave back when it is large enough, else
// fresh memory (asking for huge pages when large). Given back when it goes, if it is at most
// kept_memory_bytes.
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
constexpr std::size_t kept_memory_bytes = std::size_t{64} << 20;

}  // namespace imaging::schedules
