// gaussian_blur: repeated passes of the fixed 5x5 Gaussian kernel, 2 pixels lost per side each.
#pragma once

#include "tensor/tensor.hpp"

namespace imaging {

// The 5x5 weight table divided by 159 in single precision, built anew on every call.
tensor::Tensor<float> gaussian_kernel();

// Writes "gaussian_blur" and a newline to std::cout (flushed) before each of `times` passes;
// times <= 0 gives an unchanged copy and writes nothing.
tensor::Tensor<float> gaussian_blur(const tensor::Tensor<float>& image, int times);

// The same passes without the progress lines.
tensor::Tensor<float> blur_passes(const tensor::Tensor<float>& image, int times);

}  // namespace imaging
