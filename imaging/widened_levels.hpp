// 16-bit gray levels widened to float32, which every one of them is exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace imaging {

// One row of `cols` levels in the machine's byte order, at any address.
inline void widen_levels_row(const std::uint8_t* levels, float* out, std::size_t cols) {
    for (std::size_t c = 0; c < cols; ++c) {
        std::uint16_t v;
        std::memcpy(&v, levels + 2 * c, 2);
        out[c] = static_cast<float>(v);
    }
}

// row(r) for r in [0, rows), a band of rows on each core: the fresh pages of a new picture are
// zeroed by the cores that first write them, not by one.
void for_rows_on_every_core(std::size_t rows, const std::function<void(std::size_t)>& row);

// Rows of `cols` (< 2^31) levels, `stride` elements apart, into rows of floats `out_stride`
// apart, on every core, by the kernels' widen_row16.
void widen_levels(const std::uint16_t* levels, std::ptrdiff_t stride, std::size_t rows, std::size_t cols, float* out,
                  std::ptrdiff_t out_stride);

}  // namespace imaging
