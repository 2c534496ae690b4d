// The bridge between OpenCV and tensors: image files in, 8-bit matrices both ways, windows out.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "tensor/tensor.hpp"

namespace imaging {

// Reads a file as one-channel 8-bit pixels; any file that cannot be read or decoded gives
// "read_gray: No image data".
cv::Mat read_gray(const std::string& path);

// Gray levels become the floats 0.0 to 255.0, unscaled.
tensor::Tensor<float> mat2tensor(const cv::Mat& image);

// Each element becomes a byte by `float_to_byte`.
cv::Mat tensor2mat(const tensor::Tensor<float>& image);

// Shows `image` in the window named `title` (made if needed) and waits for a key, or for
// `delay_ms` milliseconds when that is positive. Refuses before touching the window system
// when none can be reached.
void show_tensor(tensor::Tensor<float> image, std::string title, int delay_ms = 0);

// The low 8 bits of `value` truncated toward zero. NaN and values whose truncation leaves the
// 32-bit signed range give 0: converting those with a plain cast is undefined behaviour.
inline std::uint8_t float_to_byte(float value) {
    if (!(value >= -2147483648.0f && value < 2147483648.0f)) return 0;
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(value) & 0xFF);
}

}  // namespace imaging
