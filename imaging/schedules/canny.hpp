// The whole edge detector in one call (canny.cpp): validated once, then run as fused row stripes
// on a pool of threads (fused.cpp), or stage by stage where only that route defines the result
// (staged.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tensor/tensor.hpp"

namespace imaging {

enum class Suppression {
    any_direction,   // a pixel stays when it is a maximum along any of the four directions
    along_gradient,  // ... along its gradient's direction only (thin edges)
};

struct CannySettings {
    float low;
    float high;
    int blur;  // passes of the 5x5 Gaussian kernel
    Suppression suppression;
    int threads;
    bool framed = false;  // the result at the input's size, inside a zero frame rules::margin(blur) wide
};

// Rows of gray levels, `stride` elements apart.
template <typename Pixel>
struct GrayImage {
    const Pixel* data;
    std::ptrdiff_t stride;
    int rows;
    int cols;
};

// The edge map, 255 on edges and 0 elsewhere, 2 * rules::margin(blur) smaller than the image: the
// same, bit for bit, as hysterisis(suppression(sobel_operator(gaussian_blur(image, blur))),
// low, high), whatever the number of threads. Throws std::invalid_argument for thresholds
// outside 0 <= low <= high, blur < 1, threads < 1, or an image smaller than
// rules::smallest_side(blur) pixels on a side.
tensor::Tensor<float> canny(GrayImage<std::uint8_t> image, const CannySettings& settings);
tensor::Tensor<float> canny(GrayImage<float> image, const CannySettings& settings);

// The suppressed gradient, the stage that the thresholds classify: the same, bit for bit, as
// the suppression of sobel_operator(gaussian_blur(image, blur)). The thresholds are not used.
tensor::Tensor<float> suppressed_gradient(GrayImage<std::uint8_t> image, const CannySettings& settings);
tensor::Tensor<float> suppressed_gradient(GrayImage<float> image, const CannySettings& settings);

// The same two, one whole-image stage after another, without progress lines.
tensor::Tensor<float> canny_by_stages(const tensor::Tensor<float>& image, const CannySettings& settings);
tensor::Tensor<float> suppressed_by_stages(const tensor::Tensor<float>& image, const CannySettings& settings);

// Non-maximum suppression along the gradient of `blurred`, of its Sobel result `gradient`.
tensor::Tensor<float> suppress_along_gradient(const tensor::Tensor<float>& gradient,
                                              const tensor::Tensor<float>& blurred);

}  // namespace imaging
