// Edge positions refined along the edge (edge_refinement.cpp): each located edge pixel's position
// corrected for the curvature of its edge and fitted to its neighbours', as
// quorvale.detector.subpixel states the rule.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imaging {

// The rows and columns around an edge pixel whose edge pixels its refinement reads.
constexpr int refinement_reach = 5;

// Edge pixels in row-major order: `pixels` their (row, column), `located` the offset of the edge
// from the pixel's centre (row, column) and the unit gradient there (row, column; 0 where there is
// none), four floats a pixel.
struct LocatedPoints {
    const std::int64_t* pixels;
    const float* located;
    std::size_t count;
};

// The refined (row, column) of points [first, end) into `positions`, two floats a point, on up to
// `threads` threads: the same bits whatever the threads and whatever else `points` holds beyond
// refinement_reach rows of them. Throws std::invalid_argument unless the pixels are in row-major
// order without repeats.
void refine_positions(const LocatedPoints& points, int blur, int threads, std::size_t first, std::size_t end,
                      float* positions);

}  // namespace imaging
