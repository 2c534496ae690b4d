// non_max_suppression: one pass over row pointers, every comparison read from the input.
#include "non_max_suppression.hpp"

#include <algorithm>

#include "image_rows.hpp"
#include "imaging/detector_rules.hpp"
#include "imaging/kernels/kernel_table.hpp"

namespace imaging {

using Tensor = tensor::Tensor<float>;

namespace {

// Zeros on the border; `row(mid, out, i)` suppresses the inner row i.
template <typename SuppressRow>
Tensor suppress(const Tensor& image, SuppressRow row) {
    const ImageSize size = image_size(image);
    // The storage starts uninitialized, so the loop must write each row in full: the fill covers
    // whole rows, and the row kernels write the inner columns, then zero both ends.
    Tensor result(size.rows, size.cols, tensor::uninitialized);
    const int cols = size.cols;
    for (int i = 0; i < size.rows; ++i) {
        // Widened before multiplying because the offset can exceed int: row 50000 of 50000 columns
        // starts at 2500000000.
        float* out = result.data + std::ptrdiff_t{i} * cols;
        if (rules::suppressed_to_zero(i, size.rows, cols))
            std::fill(out, out + cols, 0.0f);
        else
            row(image.data + std::ptrdiff_t{i} * cols, out, i);
    }
    return result;
}

}  // namespace

Tensor non_max_suppression(const Tensor& image) {
    const kernels::KernelTable& k = kernels::active();
    // Runs before suppress examines the shape, so dims[1] is read only when the rank is 2.
    const int cols = image.rank == 2 ? image.dims[1] : 0;
    return suppress(image, [&](const float* mid, float* out, int) {
        // Neighbouring rows lie cols floats away and both exist only for inner rows, so border
        // rows must take the zero fill instead.
        k.suppress_row_any(mid - cols, mid, mid + cols, out, cols);
    });
}

Tensor non_max_suppression_along(const Tensor& image, const std::uint8_t* directions) {
    const kernels::KernelTable& k = kernels::active();
    const int cols = image.rank == 2 ? image.dims[1] : 0;
    return suppress(image, [&](const float* mid, float* out, int i) {
        // Directions advance with the pixels: at 640 columns, row 2 starts at byte 1280.
        k.suppress_row_along(mid - cols, mid, mid + cols, directions + std::ptrdiff_t{i} * cols, out, cols);
    });
}

}  // namespace imaging
