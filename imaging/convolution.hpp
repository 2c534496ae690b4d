// conv: the unpadded sliding-window cross-correlation under the blur and gradient stages.
#pragma once

#include "tensor/tensor.hpp"

namespace imaging {

// Result extents of sliding a kh x kw window over a rank-2 image. Throws "conv: must have
// rank 2" for another rank, and refuses a window that would leave a negative extent, naming
// both sizes; an extent of exactly 0 is allowed. Nothing is allocated.
struct ConvExtents {
    int rows;
    int cols;
};
ConvExtents conv_extents(const tensor::Tensor<float>& image, int kernel_rows, int kernel_cols);

// result(i, j) = sum over kernel rows k, then columns l, of image(i + k, j + l) * kernel(k, l),
// each product rounded to float before it is added to a float sum that starts at 0.
tensor::Tensor<float> conv(const tensor::Tensor<float>& image, const tensor::Tensor<float>& kernel);

}  // namespace imaging
