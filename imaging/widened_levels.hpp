// 16-bit gray levels widened to float32, which every one of them is exactly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imaging {

// Rows of `cols` levels, `stride` elements apart, into rows of floats `out_stride` apart, a band
// of rows on each core: the fresh pages of a new picture are zeroed by the cores that first write
// them, not by one.
void widen_levels(const std::uint16_t* levels, std::ptrdiff_t stride, std::size_t rows, std::size_t cols, float* out,
                  std::ptrdiff_t out_stride);

}  // namespace imaging
