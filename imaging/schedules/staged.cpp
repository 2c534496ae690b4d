// The detector stage by stage over whole images: the route that defines the result, taken by
// images whose gradient is not finite.
#include <stdexcept>
#include <vector>

#include "imaging/detector_rules.hpp"
#include "imaging/gaussian_blur.hpp"
#include "imaging/non_max_suppression.hpp"
#include "imaging/schedules/canny.hpp"
#include "imaging/sobel.hpp"
#include "imaging/thresholds.hpp"

namespace imaging {

using Tensor = tensor::Tensor<float>;

// The direction bytes come from the blurred image and are read at the gradient's positions, so
// both maps must have one shape: a blurred image of 10 x 12 goes with a gradient of 8 x 10.
// Another shape throws before the bytes are used.
Tensor suppress_along_gradient(const Tensor& gradient, const Tensor& blurred) {
    const std::vector<std::uint8_t> directions = gradient_directions(blurred);
    if (gradient.rank != 2 || gradient.dims[0] != blurred.dims[0] - 2 ||
        gradient.dims[1] != blurred.dims[1] - 2)
        throw std::invalid_argument(
            "suppress_along_gradient: the gradient must be 2 pixels smaller than the blurred image on each side");
    return non_max_suppression_along(gradient, directions.data());
}

namespace {

Tensor suppressed_of(const Tensor& blurred, const CannySettings& settings) {
    const Tensor gradient = sobel_operator(blurred);
    return settings.suppression == Suppression::along_gradient ? suppress_along_gradient(gradient, blurred)
                                                               : non_max_suppression(gradient);
}

}  // namespace

// The largest magnitude is computed here just when the caller gave a place for it, because
// suppression does not need it.
Tensor suppressed_by_stages(const Tensor& image, const CannySettings& settings) {
    const Tensor blurred = blur_passes(image, settings.blur);
    if (settings.largest) *settings.largest = largest_magnitude(blurred);
    return suppressed_of(blurred, settings);
}

// Here the largest magnitude is needed in every case, since the thresholds are derived from it. It
// is taken over the whole blurred image before suppression, and the caller's copy is optional.
Tensor canny_by_stages(const Tensor& image, const CannySettings& settings) {
    const Tensor blurred = blur_passes(image, settings.blur);
    const float largest = largest_magnitude(blurred);
    if (settings.largest) *settings.largest = largest;
    const rules::Thresholds applied = rules::applied_thresholds(settings.low, settings.high, largest, settings.unscaled);
    return hysterisis(suppressed_of(blurred, settings), applied.low, applied.high);
}

}  // namespace imaging
