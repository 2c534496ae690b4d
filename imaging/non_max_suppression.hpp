// non_max_suppression: keeps a pixel only where it is a maximum along at least one direction.
#pragma once

#include <cstdint>

#include "tensor/tensor.hpp"

namespace imaging {

// Same extents as the input; the one-pixel border and every pixel exceeded along all four
// directions (horizontal, vertical, both diagonals) become 0. Refuses a rank other than 2 with
// "Error: incorrect number of indexes".
tensor::Tensor<float> non_max_suppression(const tensor::Tensor<float>& image);

// The same extents and border; a pixel stays only where it is greater than its neighbour along
// `directions` (kernels::Direction, one per pixel, row-major) that comes first in row-major
// order and at least as large as the other one.
tensor::Tensor<float> non_max_suppression_along(const tensor::Tensor<float>& image,
                                                const std::uint8_t* directions);

}  // namespace imaging
