// The first step of the fused and tiled schedules: a band of gray rows blurred in scratch.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "imaging/detector_rules.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/schedules/canny.hpp"

namespace imaging::schedules {

// Rows [first, first + count) of `image` blurred `blur` times (from its rows [first,
// first + count + 2 * rules::blur_margin(blur))), each 2 * rules::blur_margin(blur) values
// shorter than the image's rows; returns the first and sets
// `stride`. `scratch` holds 3 * capacity floats: 8-bit rows are widened into its first third and
// the passes alternate between the other two; float rows are read where they are.
template <typename Pixel>
const float* blurred_rows(const kernels::KernelTable& k, GrayImage<Pixel> image, int first, int count,
                          int blur, const float* weights, float* scratch, std::size_t capacity,
                          std::ptrdiff_t& stride) {
    int rows = count + 2 * rules::blur_margin(blur);
    int cols = image.cols;
    const float* in = scratch;
    stride = cols;
    if constexpr (std::is_same_v<Pixel, float>) {
        in = image.data + first * image.stride;
        stride = image.stride;
    } else {
        for (int r = 0; r < rows; ++r)
            k.widen_row(image.data + (first + r) * image.stride, scratch + std::ptrdiff_t{r} * cols, cols);
    }
    float* ping = scratch + capacity;
    float* pong = ping + capacity;
    for (int pass = 0; pass < blur; ++pass) {
        k.blur_rows(in, stride, ping, cols - 4, rows - 4, cols - 4, weights);
        rows -= 4;
        cols -= 4;
        in = ping;
        stride = cols;
        std::swap(ping, pong);
    }
    return in;
}

}  // namespace imaging::schedules
