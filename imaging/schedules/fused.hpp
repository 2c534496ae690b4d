// The fused schedule: the whole detector as row stripes on a pool of threads.
#pragma once

#include <optional>

#include "imaging/schedules/canny.hpp"

namespace imaging::fused {

// What a run gives: the edge map in float32 values or in bytes, or the suppressed gradient that
// it classifies.
enum class Output { edges, edge_bytes, suppressed };

struct Result {
    tensor::Tensor<float> values;  // edges and suppressed
    ByteMap bytes;                 // edge_bytes
};

// The result of `settings` on `image` seen extended by `extend` pixels on each side
// (schedules::reflect_101), validated by the caller; nothing when a magnitude is not finite,
// where the stage-by-stage route defines the result. Edge bytes are `on` on edges.
template <typename Pixel>
std::optional<Result> run(GrayImage<Pixel> image, int extend, const CannySettings& settings, Output output,
                          std::uint8_t on);

}  // namespace imaging::fused
