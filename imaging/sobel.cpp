// sobel_operator: gx, gy, magnitude and the largest magnitude in one pass, then one scaling pass.
#include "sobel.hpp"

#include <algorithm>
#include <cmath>

#include "convolution.hpp"
#include "imaging/detector_rules.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/kernels/weights.hpp"

namespace imaging {

using Tensor = tensor::Tensor<float>;
using kernels::Largest;

namespace {

// Magnitudes (and directions, when asked for) by the row kernel.
Largest gradient_rows(const Tensor& image, float* magnitude, std::uint8_t* directions) {
    // A valid convolution: a 5x6 image gives 3x4 magnitudes, because the 3x3 window stays inside
    // the picture.
    const ConvExtents out = conv_extents(image, 3, 3);
    const int in_cols = image.dims[1];
    const kernels::KernelTable& k = kernels::active();
    Largest largest{kernels::no_largest, false};
    if (out.cols == 0) return largest;
    for (int i = 0; i < out.rows; ++i) {
        // Output row i reads input rows i, i + 1 and i + 2. In the 5x6 case the last, i = 2,
        // starts at input value 12 and writes from output value 8.
        const float* up = image.data + std::ptrdiff_t{i} * in_cols;
        const std::ptrdiff_t at = std::ptrdiff_t{i} * out.cols;
        // The running largest goes in and comes back with each row, so after the last row it
        // covers the whole picture.
        largest = k.gradient_row(up, up + in_cols, up + 2 * in_cols, magnitude + at,
                                 directions ? directions + at : nullptr, out.cols, largest);
    }
    return largest;
}

}  // namespace

SobelResponses sobel_responses(const Tensor& image) {
    Tensor horizontal(3, 3, tensor::uninitialized), vertical(3, 3, tensor::uninitialized);
    std::copy(kernels::sobel_horizontal.begin(), kernels::sobel_horizontal.end(), horizontal.data);
    std::copy(kernels::sobel_vertical.begin(), kernels::sobel_vertical.end(), vertical.data);
    return {conv(image, horizontal), conv(image, vertical)};
}

// Takes its shape from gx alone, so gy must have the same one. Responses of 3 and 4 give 5.
Tensor magnitude_of(const SobelResponses& r) {
    Tensor magnitude(r.gx.dims[0], r.gx.dims[1], tensor::uninitialized);
    const int count = magnitude.length();
    for (int p = 0; p < count; ++p)
        magnitude.data[p] = std::sqrt(r.gy.data[p] * r.gy.data[p] + r.gx.data[p] * r.gx.data[p]);
    return magnitude;
}

namespace {

// The unscaled magnitudes of `image` and their largest, by the route that defines them.
Tensor magnitudes(const Tensor& image, Largest& largest) {
    const ConvExtents out = conv_extents(image, 3, 3);
    Tensor result(out.rows, out.cols, tensor::uninitialized);
    largest = gradient_rows(image, result.data, nullptr);
    // The test needs the finished largest, so the row kernels run first. When it fails, their
    // magnitudes are all replaced, and the largest is taken again from the new values.
    if (!rules::fast_route_exact(largest, out.rows, out.cols)) {
        result = magnitude_of(sobel_responses(image));
        largest = kernels::active().largest_of_row(result.data, result.length(), {kernels::no_largest, false});
    }
    return result;
}

}  // namespace

Tensor sobel_operator(const Tensor& image) {
    Largest largest;
    Tensor result = magnitudes(image, largest);
    // Scales in place, which has to wait until the largest of the whole picture is known: with a
    // largest of 510 the factor is 0.5.
    kernels::active().scale_row(result.data, result.data, result.length(), rules::scale_factor(largest.value));
    return result;
}

float largest_magnitude(const Tensor& image) {
    Largest largest;
    magnitudes(image, largest);
    return largest.value;
}

std::vector<std::uint8_t> gradient_directions(const Tensor& image) {
    const ConvExtents out = conv_extents(image, 3, 3);
    const std::size_t count = static_cast<std::size_t>(out.rows) * static_cast<std::size_t>(out.cols);
    std::vector<std::uint8_t> directions(count);
    // Scratch space: the row kernel writes magnitudes along with the directions, and only their
    // largest is used, to choose the route.
    Tensor magnitude(out.rows, out.cols, tensor::uninitialized);
    const Largest largest = gradient_rows(image, magnitude.data, directions.data());
    if (!rules::fast_route_exact(largest, out.rows, out.cols)) {
        const SobelResponses r = sobel_responses(image);
        // Overwrites every direction from the literal responses. Each depends on its own pixel's
        // gx and gy alone, so the whole picture passes as one long row.
        kernels::active().direction_row(r.gx.data, r.gy.data, directions.data(), r.gx.length());
    }
    return directions;
}

}  // namespace imaging
