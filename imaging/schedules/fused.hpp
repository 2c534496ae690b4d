// The fused schedule: the whole detector as row stripes on a pool of threads.
#pragma once

#include <optional>

#include "imaging/schedules/canny.hpp"

namespace imaging::fused {

// What a run gives: the edge map, or the suppressed gradient that it classifies.
enum class Output { edges, suppressed };

// The result of `settings` on `image`, validated by the caller; nothing when a magnitude is not
// finite, where the stage-by-stage route defines the result.
template <typename Pixel>
std::optional<tensor::Tensor<float>> run(GrayImage<Pixel> image, const CannySettings& settings, Output output);

}  // namespace imaging::fused
