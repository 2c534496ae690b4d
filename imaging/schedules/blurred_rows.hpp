// The first step of the fused and tiled schedules: a band of gray rows blurred in scratch.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "imaging/detector_rules.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/schedules/borders.hpp"
#include "imaging/schedules/canny.hpp"

namespace imaging::schedules {

// Row r of `image` extended by `extend` pixels on each side (reflect_101), as float values.
template <typename Pixel>
void extended_row(const kernels::KernelTable& k, GrayImage<Pixel> image, int r, int extend, float* out) {
    const Pixel* in = image.data + static_cast<std::ptrdiff_t>(reflect_101(r - extend, image.rows)) * image.stride;
    if constexpr (std::is_same_v<Pixel, float>)
        std::copy_n(in, image.cols, out + extend);
    else
        widen(k, in, out + extend, image.cols);
    for (int c = 0; c < extend; ++c) {
        out[c] = static_cast<float>(in[reflect_101(c - extend, image.cols)]);
        out[extend + image.cols + c] = static_cast<float>(in[reflect_101(image.cols + c, image.cols)]);
    }
}

// Float rows are read where they are unless extended; others are widened into a buffer first.
template <typename Pixel>
bool rows_read_in_place(int extend) {
    return std::is_same_v<Pixel, float> && extend == 0;
}

// The buffers of `capacity` floats that blurred_rows takes: one for widened rows unless they are
// read in place, one for a single pass, two for the passes to alternate between.
template <typename Pixel>
std::size_t blurred_buffers(int blur, int extend) {
    return (rows_read_in_place<Pixel>(extend) ? 0 : 1) + (blur > 1 ? 2 : 1);
}

// Rows [first, first + count) of `image`, seen extended by `extend` pixels on each side,
// blurred `blur` times (from its rows [first, first + count + 2 * rules::blur_margin(blur))),
// each 2 * rules::blur_margin(blur) values shorter than the extended rows; returns the first and
// sets `stride`. `scratch` holds blurred_buffers(blur, extend) * capacity floats: rows widened
// into the first, then the passes.
template <typename Pixel>
const float* blurred_rows(const kernels::KernelTable& k, GrayImage<Pixel> image, int first, int count,
                          int blur, const float* weights, float* scratch, std::size_t capacity,
                          std::ptrdiff_t& stride, int extend = 0) {
    int rows = count + 2 * rules::blur_margin(blur);
    int cols = image.cols + 2 * extend;
    const float* in = scratch;
    stride = cols;
    const bool in_place = rows_read_in_place<Pixel>(extend);
    if constexpr (std::is_same_v<Pixel, float>) {
        if (in_place) {
            in = image.data + first * image.stride;
            stride = image.stride;
        }
    }
    if (!in_place)
        for (int r = 0; r < rows; ++r) extended_row(k, image, first + r, extend, scratch + std::ptrdiff_t{r} * cols);
    float* ping = in_place ? scratch : scratch + capacity;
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
