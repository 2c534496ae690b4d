// 16-bit gray levels widened to float32, which every one of them is exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace imaging {

// One row of `cols` levels in the machine's byte order, at any address.
inline void widen_levels_row(const std::uint8_t* levels, float* out, std::size_t cols) {
    for (std::size_t c = 0; c < cols; ++c) {
        std::uint16_t v;
        std::memcpy(&v, levels + 2 * c, 2);
        out[c] = static_cast<float>(v);
    }
}

// Rows of `cols` levels, `stride` elements apart, into rows of floats `out_stride` apart, a band
// of rows on each core: the fresh pages of a new picture are zeroed by the cores that first write
// them, not by one.
void widen_levels(const std::uint16_t* levels, std::ptrdiff_t stride, std::size_t rows, std::size_t cols, float* out,
                  std::ptrdiff_t out_stride);

}  // namespace imaging
