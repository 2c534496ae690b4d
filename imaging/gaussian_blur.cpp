// gaussian_blur: the blur kernel over bands of rows that stay in the core's cache.
#include "gaussian_blur.hpp"

#include <algorithm>
#include <iostream>
#include <vector>

#include "convolution.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/kernels/weights.hpp"
#include "tensor/elementwise.hpp"

namespace imaging {

using Tensor = tensor::Tensor<float>;

namespace {

// Input rows of one band fill about this many bytes: a band's copy stays in the core's cache
// while the kernel walks down it (larger bands ran no faster on AVX2 and slower on AVX-512).
constexpr std::ptrdiff_t band_bytes = std::ptrdiff_t{1} << 18;

// One pass of the Gaussian kernel; the rank and size checks are those of conv.
Tensor blur_pass(const Tensor& image, const Tensor& kernel) {
    const ConvExtents out = conv_extents(image, kernels::gaussian_size, kernels::gaussian_size);
    Tensor result(out.rows, out.cols, tensor::uninitialized);
    if (out.rows == 0 || out.cols == 0) return result;
    const int in_cols = image.dims[1];
    const std::ptrdiff_t row_bytes = std::ptrdiff_t{in_cols} * static_cast<std::ptrdiff_t>(sizeof(float));
    const int band = static_cast<int>(std::clamp<std::ptrdiff_t>(band_bytes / row_bytes - 4, 16, 256));
    const kernels::KernelTable& k = kernels::active();
    // Each band's input rows are first copied, row after row, where the kernel's walk down the
    // band finds them in cache: read from memory in that walk's order, each row a stream of its
    // own, they came too slowly for the prefetcher.
    std::vector<float> rows(static_cast<std::size_t>(band + 4) * static_cast<std::size_t>(in_cols));
    for (int first = 0; first < out.rows; first += band) {
        const int count = std::min(band, out.rows - first);
        std::copy_n(image.data + std::ptrdiff_t{first} * in_cols, std::ptrdiff_t{count + 4} * in_cols, rows.data());
        k.blur_rows(rows.data(), in_cols, result.data + std::ptrdiff_t{first} * out.cols, out.cols, count, out.cols,
                    kernel.data);
    }
    return result;
}

Tensor passes(const Tensor& image, int times, bool report) {
    if (times <= 0) return Tensor(image);
    const Tensor kernel = gaussian_kernel();
    Tensor working;  // the first pass reads the caller's image: no copy is made before it
    for (int pass = 0; pass < times; ++pass) {
        if (report) std::cout << "gaussian_blur\n" << std::flush;
        working = blur_pass(pass == 0 ? image : working, kernel);
    }
    return working;
}

}  // namespace

Tensor gaussian_kernel() {
    Tensor table(kernels::gaussian_size, kernels::gaussian_size, tensor::uninitialized);
    std::copy(kernels::gaussian_weights.begin(), kernels::gaussian_weights.end(), table.data);
    return tensor::div(table, kernels::gaussian_divisor);
}

Tensor gaussian_blur(const Tensor& image, int times) { return passes(image, times, true); }

Tensor blur_passes(const Tensor& image, int times) { return passes(image, times, false); }

}  // namespace imaging
