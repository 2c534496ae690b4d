// sobel_operator: gx, gy, magnitude and the largest magnitude in one pass, then one scaling pass.
#include "sobel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "convolution.hpp"

namespace imaging {

using Tensor = tensor::Tensor<float>;

namespace {

// The products with weight 1, -1, 2 and -2 are exact (x, -x, x + x, -(x + x)), and adding a
// product with weight 0 changes a sum only in the sign of a zero, which the squares drop, or
// into NaN when the pixel is not finite. So for finite windows, the terms below added in the
// kernels' order give exactly the values the full 3x3 sums give.
__attribute__((target_clones("avx2", "default"))) void magnitude_row(
    const float* __restrict up, const float* __restrict mid, const float* __restrict down,
    float* __restrict out, int cols) {
    for (int j = 0; j < cols; ++j) {
        const float a = up[j], b = up[j + 1], c = up[j + 2];
        const float d = mid[j], f = mid[j + 2];
        const float g = down[j], h = down[j + 1], i = down[j + 2];
        const float gx = ((((c - a) - (d + d)) + (f + f)) - g) + i;
        const float gy = (((((-a) - (b + b)) - c) + g) + (h + h)) + i;
        out[j] = std::sqrt(gy * gy + gx * gx);
    }
}

typedef float vec8 __attribute__((vector_size(32)));
typedef std::int32_t mask8 __attribute__((vector_size(32)));

struct Largest {
    float value;  // NaN never replaces it
    bool has_nan;
};

// The largest of `largest` and the row's values, taken lane by lane: the comparison keeps the
// same value as the sequential scan. Also notes whether the row holds a NaN.
__attribute__((target_clones("avx2", "default"))) Largest row_largest(const float* row, int cols,
                                                                     Largest largest) {
    int j = 0;
    if (cols >= 8) {
        vec8 lanes = vec8{} + largest.value;
        mask8 nan_lanes{};
        for (; j + 8 <= cols; j += 8) {
            vec8 v;
            std::memcpy(&v, row + j, sizeof v);
            lanes = v > lanes ? v : lanes;
            nan_lanes |= v != v;
        }
        for (int lane = 0; lane < 8; ++lane) {
            largest.value = lanes[lane] > largest.value ? lanes[lane] : largest.value;
            largest.has_nan |= nan_lanes[lane] != 0;
        }
    }
    for (; j < cols; ++j) {
        largest.value = row[j] > largest.value ? row[j] : largest.value;
        largest.has_nan |= std::isnan(row[j]);
    }
    return largest;
}

__attribute__((target_clones("avx2", "default"))) void scale_in_place(float* values, int count,
                                                                     float factor) {
    for (int p = 0; p < count; ++p) values[p] = values[p] * factor;
}

// The literal route through conv, for images that hold infinities or NaN.
Tensor magnitude_by_conv(const Tensor& image) {
    static const float horizontal[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
    static const float vertical[9] = {-1, -2, -1, 0, 0, 0, 1, 2, 1};
    Tensor horizontal_kernel(3, 3, tensor::uninitialized);
    Tensor vertical_kernel(3, 3, tensor::uninitialized);
    std::copy(horizontal, horizontal + 9, horizontal_kernel.data);
    std::copy(vertical, vertical + 9, vertical_kernel.data);
    const Tensor gx = conv(image, horizontal_kernel);
    const Tensor gy = conv(image, vertical_kernel);
    Tensor magnitude(gx.dims[0], gx.dims[1], tensor::uninitialized);
    const int count = magnitude.length();
    for (int p = 0; p < count; ++p)
        magnitude.data[p] = std::sqrt(gy.data[p] * gy.data[p] + gx.data[p] * gx.data[p]);
    return magnitude;
}

}  // namespace

Tensor sobel_operator(const Tensor& image) {
    const ConvExtents out = conv_extents(image, 3, 3);
    Tensor result(out.rows, out.cols, tensor::uninitialized);
    const int in_cols = image.dims[1];
    Largest largest{-2147483648.0f, false};
    for (int i = 0; i < out.rows; ++i) {
        const float* up = image.data + static_cast<std::ptrdiff_t>(i) * in_cols;
        float* row = result.data + static_cast<std::ptrdiff_t>(i) * out.cols;
        magnitude_row(up, up + in_cols, up + 2 * in_cols, row, out.cols);
        largest = row_largest(row, out.cols, largest);
    }
    // A pixel that is not finite enters, with a nonzero weight, the window of some output that
    // then comes out infinite or NaN; only the centre of a lone 3x3 window escapes that. So
    // finite magnitudes everywhere mean the short sums above were exact.
    const bool lone_window = out.rows == 1 && out.cols == 1;
    if (largest.has_nan || largest.value == INFINITY || lone_window) {
        result = magnitude_by_conv(image);
        largest = row_largest(result.data, result.length(), {-2147483648.0f, false});
    }
    // A gradient that is zero everywhere keeps its zeros instead of becoming 0 * infinity.
    const float factor = largest.value == 0.0f ? 0.0f : 255.0f / largest.value;
    scale_in_place(result.data, result.length(), factor);
    return result;
}

}  // namespace imaging
