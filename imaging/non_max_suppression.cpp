// non_max_suppression: one pass over row pointers, every comparison read from the input.
#include "non_max_suppression.hpp"

#include <algorithm>

#include "image_rows.hpp"
#include "imaging/kernels/kernel_table.hpp"

namespace imaging {

using Tensor = tensor::Tensor<float>;

namespace {

// Zeros on the border; `row(mid, out, i)` suppresses the inner row i.
template <typename SuppressRow>
Tensor suppress(const Tensor& image, SuppressRow row) {
    const ImageSize size = image_size(image);
    Tensor result(size.rows, size.cols, tensor::uninitialized);
    if (size.rows <= 2 || size.cols <= 2) {
        std::fill(result.data, result.data + result.length(), 0.0f);
        return result;
    }
    const int cols = size.cols;
    std::fill(result.data, result.data + cols, 0.0f);
    for (int i = 1; i < size.rows - 1; ++i)
        row(image.data + std::ptrdiff_t{i} * cols, result.data + std::ptrdiff_t{i} * cols, i);
    float* last = result.data + std::ptrdiff_t{size.rows - 1} * cols;
    std::fill(last, last + cols, 0.0f);
    return result;
}

}  // namespace

Tensor non_max_suppression(const Tensor& image) {
    const kernels::KernelTable& k = kernels::active();
    const int cols = image.rank == 2 ? image.dims[1] : 0;
    return suppress(image, [&](const float* mid, float* out, int) {
        k.suppress_row_any(mid - cols, mid, mid + cols, out, cols);
    });
}

Tensor non_max_suppression_along(const Tensor& image, const std::uint8_t* directions) {
    const kernels::KernelTable& k = kernels::active();
    const int cols = image.rank == 2 ? image.dims[1] : 0;
    return suppress(image, [&](const float* mid, float* out, int i) {
        k.suppress_row_along(mid - cols, mid, mid + cols, directions + std::ptrdiff_t{i} * cols, out, cols);
    });
}

}  // namespace imaging
