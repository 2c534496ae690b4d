// double_threshold and hysterisis: strong 255, weak 50, suppressed 0, and the linking of weak
// pixels to strong ones.
#pragma once

#include "tensor/tensor.hpp"

namespace imaging {

// 255 where pixel >= high, else 50 where pixel >= low, else 0 (NaN gives 0). No check of the
// thresholds. Refuses a rank other than 2 with "Error: incorrect number of indexes".
tensor::Tensor<float> double_threshold(const tensor::Tensor<float>& image, float low, float high);

// 255 at the strong pixels and at the weak pixels 8-connected to one through weak pixels, else
// 0, classified as double_threshold classifies them, whatever the thresholds (the Python
// binding refuses negative ones and low > high). Same rank check as double_threshold.
tensor::Tensor<float> hysterisis(const tensor::Tensor<float>& image, float low, float high);

}  // namespace imaging
