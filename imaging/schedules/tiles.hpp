// The detector one tile of the edge map at a time, for pictures that never sit in one memory.
// Three passes over the tiles, each from the tile's gray levels and a halo: the largest gradient
// magnitude, then the weak chains that reach the tile's border, then the edge map; between them
// the caller reduces the largest magnitudes and joins the chains across tile borders.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/kernels/kernel_table.hpp"
#include "imaging/schedules/canny.hpp"

namespace imaging::tiles {

// A tile of the edge map: rows [first_row, end_row) and columns [first_col, end_col) of an
// edge map of map_rows x map_cols pixels. Its block of gray levels covers the magnitudes of the
// tile and of the one-pixel ring around it that lies inside the edge map, plus rules::margin(blur)
// pixels on each side: input rows [max(first_row - 1, 0), min(end_row + 1, map_rows) +
// 2 * rules::margin(blur)), and the same for the columns.
struct Place {
    int map_rows, map_cols;
    int first_row, end_row;
    int first_col, end_col;
};

// The largest unscaled magnitude of the tile's pixels by the row kernels (`fast`), and by the
// literal conv sums (`literal`): the two differ only where a magnitude is not finite, which is
// when the detector takes the literal route.
struct Largest {
    kernels::Largest fast;
    kernels::Largest literal;
};

enum class Route { fast, literal };

// How the magnitudes become the suppressed gradient and its classes: the route, 255 / largest
// magnitude (0 when it is 0), and the thresholds hysteresis applies (rules::applied_thresholds).
struct Scaling {
    Route route;
    float factor;
    float low, high;
};

// The scaling of the route for the largest magnitude of the whole edge map, with the thresholds
// of `settings` applied.
Scaling scaling(Route route, float largest, const CannySettings& settings);

template <typename Pixel>
Largest largest(GrayImage<Pixel> block, const Place& place, int blur);

// The weak chains of the tile that touch its border without reaching a strong pixel inside it,
// numbered 1, 2, ... in the order of the border, on the border's pixels: the top row, the
// bottom row, the left column, the right column (2*cols + 2*rows values; corners appear twice).
// A border pixel holds its chain's number, -1 when it is an edge already, 0 otherwise.
struct Border {
    std::vector<std::int32_t> ring;
    int chains;
};

template <typename Pixel>
Border border(GrayImage<Pixel> block, const Place& place, const CannySettings& settings, Scaling scaling);

// The tile's edge map (255 or 0), with the chains through the border pixels whose `reached`
// byte (same order as Border::ring) is not 0 joined to the edges.
template <typename Pixel>
tensor::Tensor<float> edges(GrayImage<Pixel> block, const Place& place, const CannySettings& settings,
                            Scaling scaling, const std::uint8_t* reached);

// Chains 1 .. chains - 1 joined by the pairs (first[p], second[p]); chain 0 stands for the
// edges. Returns, for each chain, 1 when it is joined to chain 0, else 0.
std::vector<std::uint8_t> joined_to_edges(std::int64_t chains, const std::int64_t* first, const std::int64_t* second,
                                          std::size_t pairs);

}  // namespace imaging::tiles
