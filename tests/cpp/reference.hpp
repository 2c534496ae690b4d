// Plain, slow definitions of the edge-detection stages for the C++ tests and the fuzzers: each
// loop follows its stage's rule step by step over whole images, with the weights of
// imaging/kernels/weights.hpp. Nothing here includes a test framework, so the fuzzers share it.
#pragma once

#include <cmath>
#include <cstring>
#include <deque>
#include <utility>

#include "imaging/kernels/weights.hpp"
#include "tensor/tensor.hpp"

namespace reference {

using Tensor = tensor::Tensor<float>;

// Same bits, except that a NaN matches any NaN: which NaN payload survives an addition is the
// processor's choice.
inline bool same_bits(float a, float b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

inline float at(const Tensor& t, int r, int c) { return t.data[r * t.dims[1] + c]; }

inline Tensor kernel_of(int rows, int cols, const float* values) {
    Tensor kernel(rows, cols, tensor::uninitialized);
    std::memcpy(kernel.data, values, sizeof(float) * static_cast<std::size_t>(rows * cols));
    return kernel;
}

// result(i, j) = the sum over kernel rows k, then columns l, of image(i + k, j + l) * kernel(k, l),
// from 0, every product and sum rounded to float. The image must be at least the kernel's size.
inline Tensor conv(const Tensor& image, const Tensor& kernel) {
    const int kh = kernel.dims[0], kw = kernel.dims[1];
    Tensor result(image.dims[0] - kh + 1, image.dims[1] - kw + 1, tensor::uninitialized);
    for (int i = 0; i < result.dims[0]; ++i)
        for (int j = 0; j < result.dims[1]; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < kh; ++k)
                for (int l = 0; l < kw; ++l) sum = sum + at(image, i + k, j + l) * at(kernel, k, l);
            result.data[i * result.dims[1] + j] = sum;
        }
    return result;
}

inline Tensor gaussian_blur(const Tensor& image, int times) {
    const auto weights = imaging::kernels::gaussian_kernel_values();
    const Tensor kernel = kernel_of(5, 5, weights.data());
    Tensor working(image);
    for (int pass = 0; pass < times; ++pass) working = conv(working, kernel);
    return working;
}

// The two 3x3 sums, zero weights included, the magnitude of each pixel, then every magnitude
// times 255 over the largest one that is not NaN (a gradient that is 0 everywhere stays 0).
inline Tensor sobel_operator(const Tensor& image) {
    const Tensor gx = conv(image, kernel_of(3, 3, imaging::kernels::sobel_horizontal.data()));
    const Tensor gy = conv(image, kernel_of(3, 3, imaging::kernels::sobel_vertical.data()));
    Tensor magnitude(gx.dims[0], gx.dims[1], tensor::uninitialized);
    float largest = -2147483648.0f;
    for (int p = 0; p < magnitude.length(); ++p) {
        const float x2 = gx.data[p] * gx.data[p];
        const float y2 = gy.data[p] * gy.data[p];
        magnitude.data[p] = std::sqrt(y2 + x2);
        if (magnitude.data[p] > largest) largest = magnitude.data[p];
    }
    const float factor = largest == 0.0f ? 0.0f : 255.0f / largest;
    for (int p = 0; p < magnitude.length(); ++p) magnitude.data[p] = magnitude.data[p] * factor;
    return magnitude;
}

// A pixel keeps its value where it is >= both of its neighbours along at least one of the four
// directions; everything else, and the one-pixel border, is 0.
inline Tensor non_max_suppression(const Tensor& image) {
    const int rows = image.dims[0], cols = image.dims[1];
    Tensor result(rows, cols);
    const int pairs[4][4] = {{0, -1, 0, 1}, {-1, 0, 1, 0}, {-1, -1, 1, 1}, {-1, 1, 1, -1}};
    for (int i = 1; i + 1 < rows; ++i)
        for (int j = 1; j + 1 < cols; ++j) {
            const float v = at(image, i, j);
            bool keep = false;
            for (const auto& d : pairs)
                keep = keep || (v >= at(image, i + d[0], j + d[1]) && v >= at(image, i + d[2], j + d[3]));
            result.data[i * cols + j] = keep ? v : 0.0f;
        }
    return result;
}

// 255 for a strong pixel (>= high, tested first), 50 for a weak one (>= low), else 0; NaN is 0.
inline float level_of(float v, float low, float high) { return v >= high ? 255.0f : (v >= low ? 50.0f : 0.0f); }

inline Tensor double_threshold(const Tensor& image, float low, float high) {
    Tensor result(image.dims[0], image.dims[1], tensor::uninitialized);
    for (int p = 0; p < image.length(); ++p) result.data[p] = level_of(image.data[p], low, high);
    return result;
}

// 255 at the strong pixels and at the weak ones 8-connected to one through weak pixels, found
// breadth first from every strong pixel; 0 elsewhere.
inline Tensor hysterisis(const Tensor& image, float low, float high) {
    const int rows = image.dims[0], cols = image.dims[1];
    Tensor classes = double_threshold(image, low, high);
    std::deque<std::pair<int, int>> pending;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (classes.data[r * cols + c] == 255.0f) pending.emplace_back(r, c);
    Tensor result(rows, cols);
    while (!pending.empty()) {
        const auto [r, c] = pending.front();
        pending.pop_front();
        result.data[r * cols + c] = 255.0f;
        for (int dr = -1; dr <= 1; ++dr)
            for (int dc = -1; dc <= 1; ++dc) {
                const int nr = r + dr, nc = c + dc;
                if ((dr || dc) && nr >= 0 && nr < rows && nc >= 0 && nc < cols &&
                    classes.data[nr * cols + nc] == 50.0f) {
                    classes.data[nr * cols + nc] = 255.0f;
                    pending.emplace_back(nr, nc);
                }
            }
    }
    return result;
}

}  // namespace reference
