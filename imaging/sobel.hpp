// sobel_operator: gradient magnitude of the 3x3 Sobel kernels, scaled so its largest value is 255.
#pragma once

#include <cstdint>
#include <vector>

#include "tensor/tensor.hpp"

namespace imaging {

// (H-2) x (W-2) magnitudes sqrt(gy^2 + gx^2) times 255 / (largest magnitude). A gradient that
// is zero everywhere gives zeros rather than 0 * infinity.
tensor::Tensor<float> sobel_operator(const tensor::Tensor<float>& image);

// The largest of those magnitudes, unscaled: what sobel_operator divides 255 by.
float largest_magnitude(const tensor::Tensor<float>& image);

// The direction (kernels::Direction) of the Sobel responses at each of those positions,
// row-major.
std::vector<std::uint8_t> gradient_directions(const tensor::Tensor<float>& image);

// The literal route through conv, for images that hold infinities or NaN: the two responses,
// and their unscaled magnitudes sqrt(gy^2 + gx^2).
struct SobelResponses {
    tensor::Tensor<float> gx, gy;
};
SobelResponses sobel_responses(const tensor::Tensor<float>& image);
tensor::Tensor<float> magnitude_of(const SobelResponses& responses);

}  // namespace imaging
