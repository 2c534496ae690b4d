// non_max_suppression: one pass over row pointers, every comparison read from the input.
#include "non_max_suppression.hpp"

#include <algorithm>

#include "image_rows.hpp"

namespace imaging {

using Tensor = tensor::Tensor<float>;

namespace {

// Interior columns 1 .. cols-2 of one row. A comparison with NaN is false, so a NaN pixel and
// a direction with a NaN neighbour never hold.
__attribute__((target_clones("avx2", "default"))) void suppress_row(
    const float* __restrict up, const float* __restrict mid, const float* __restrict down,
    float* __restrict out, int cols) {
    for (int j = 1; j < cols - 1; ++j) {
        const float v = mid[j];
        const bool horizontal = (v >= mid[j - 1]) & (v >= mid[j + 1]);
        const bool vertical = (v >= up[j]) & (v >= down[j]);
        const bool diagonal = (v >= up[j - 1]) & (v >= down[j + 1]);
        const bool anti_diagonal = (v >= up[j + 1]) & (v >= down[j - 1]);
        out[j] = (horizontal | vertical | diagonal | anti_diagonal) ? v : 0.0f;
    }
}

}  // namespace

Tensor non_max_suppression(const Tensor& image) {
    const ImageSize size = image_size(image);
    Tensor result(size.rows, size.cols, tensor::uninitialized);
    if (size.rows <= 2 || size.cols <= 2) {
        std::fill(result.data, result.data + result.length(), 0.0f);
        return result;
    }
    const int cols = size.cols;
    std::fill(result.data, result.data + cols, 0.0f);
    for (int i = 1; i < size.rows - 1; ++i) {
        const float* mid = image.data + static_cast<std::ptrdiff_t>(i) * cols;
        float* out = result.data + static_cast<std::ptrdiff_t>(i) * cols;
        out[0] = 0.0f;
        suppress_row(mid - cols, mid, mid + cols, out, cols);
        out[cols - 1] = 0.0f;
    }
    float* last = result.data + static_cast<std::ptrdiff_t>(size.rows - 1) * cols;
    std::fill(last, last + cols, 0.0f);
    return result;
}

}  // namespace imaging
