// conv: row-pointer loops that keep every output's own order of additions.
#include "convolution.hpp"

#include "imaging/detector_rules.hpp"

#include <stdexcept>
#include <string>

namespace imaging {

using Tensor = tensor::Tensor<float>;

namespace {

// Adds image row `source` times the kernel row `weights` into the output row, column by column.
// Each output keeps the order kernel rows outer, columns inner, because the caller walks the
// kernel rows in order and this walks the columns in order.
void add_kernel_row(
    float* __restrict out, const float* __restrict source, const float* __restrict weights,
    int kernel_cols, int out_cols) {
    for (int l = 0; l < kernel_cols; ++l) {
        const float weight = weights[l];
        const float* shifted = source + l;
        for (int j = 0; j < out_cols; ++j) out[j] = out[j] + shifted[j] * weight;
    }
}

}  // namespace

ConvExtents conv_extents(const Tensor& image, int kernel_rows, int kernel_cols) {
    if (image.rank != 2) throw std::runtime_error("conv: must have rank 2");
    const int rows = image.dims[0] - kernel_rows + 1;
    const int cols = image.dims[1] - kernel_cols + 1;
    if (rows < 0 || cols < 0)
        throw std::runtime_error("conv: image " + rules::size_text(image.dims[0], image.dims[1]) +
                                 " is too small for kernel " +
                                 rules::size_text(kernel_rows, kernel_cols));
    return {rows, cols};
}

Tensor conv(const Tensor& image, const Tensor& kernel) {
    if (kernel.rank != 2) throw std::runtime_error("conv: must have rank 2");
    const int kernel_rows = kernel.dims[0];
    const int kernel_cols = kernel.dims[1];
    const ConvExtents out = conv_extents(image, kernel_rows, kernel_cols);
    Tensor result(out.rows, out.cols, tensor::uninitialized);
    const int in_cols = image.dims[1];
    for (int i = 0; i < out.rows; ++i) {
        float* row = result.data + static_cast<std::ptrdiff_t>(i) * out.cols;
        for (int j = 0; j < out.cols; ++j) row[j] = 0.0f;
        for (int k = 0; k < kernel_rows; ++k)
            add_kernel_row(row, image.data + static_cast<std::ptrdiff_t>(i + k) * in_cols,
                           kernel.data + static_cast<std::ptrdiff_t>(k) * kernel_cols,
                           kernel_cols, out.cols);
    }
    return result;
}

}  // namespace imaging
