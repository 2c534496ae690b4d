// Edges where they are: the sub-pixel position of each edge pixel of canny's map (subpixel.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/schedules/canny.hpp"
#include "imaging/schedules/tiles.hpp"
#include "imaging/unset_vector.hpp"

namespace imaging {

// canny's map in bytes (1 on edges) and the position of each of its edge pixels.
struct EdgePoints {
    ByteMap map;
    // The picture's row and column of map pixel (0, 0): 0 with the border extended, else
    // rules::margin(blur).
    int first = 0;
    // (row, column) of each edge pixel in row-major order, in the picture's coordinates (pixel
    // (r, c) has its centre at (r, c)): its centre moved by kernels' locate_row, then refined by
    // refine_positions.
    UnsetVector<float> positions;
};

// The map of canny_bytes(image, settings) without a frame, and the positions of its edge pixels,
// the same bit for bit whatever the instruction set and the number of threads. The magnitudes
// and responses are those of the row kernels, recomputed only around the edge pixels.
// Pixel: std::uint8_t, std::uint16_t or float.
template <typename Pixel>
EdgePoints edge_points(GrayImage<Pixel> image, const CannySettings& settings);

// The edge pixels of a map with what locate_row finds at each, in row-major order: their
// (row, column) in the positions' coordinates, and four floats each (refine_positions' input).
struct Located {
    UnsetVector<std::int64_t> pixels;
    UnsetVector<float> located;
};

// The edge pixels of one tile of the map of quorvale.dask (tiles::edges with the same arguments),
// located, in row-major order, in the coordinates where map pixel (0, 0) lies at (origin_row,
// origin_col): the same bits as edge_points finds for those pixels of the whole picture before it
// refines them. `counts` holds the edge pixels of each of the tile's rows.
struct TilePoints {
    UnsetVector<std::int64_t> pixels;
    UnsetVector<float> located;
    std::vector<std::int64_t> counts;
};

template <typename Pixel>
TilePoints tile_points(GrayImage<Pixel> block, const tiles::Place& place, const CannySettings& settings,
                       tiles::Scaling scaling, const std::uint8_t* reached, int origin_row, int origin_col);

}  // namespace imaging
