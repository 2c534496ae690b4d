// Edges where they are: the sub-pixel position of each edge pixel of canny's map (subpixel.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/schedules/canny.hpp"

namespace imaging {

// canny's map in bytes (1 on edges) and the position of each of its edge pixels.
struct EdgePoints {
    ByteMap map;
    // The picture's row and column of map pixel (0, 0): 0 with the border extended, else
    // rules::margin(blur).
    int first = 0;
    // (row, column) of each edge pixel in row-major order, in the picture's coordinates (pixel
    // (r, c) has its centre at (r, c)): its centre moved by kernels' locate_row.
    std::vector<float> positions;
};

// The map of canny_bytes(image, settings) without a frame, and the positions of its edge pixels,
// the same bit for bit whatever the instruction set and the number of threads. The magnitudes
// and responses are those of the row kernels, recomputed only around the edge pixels.
EdgePoints edge_points(GrayImage<std::uint8_t> image, const CannySettings& settings);
EdgePoints edge_points(GrayImage<float> image, const CannySettings& settings);

}  // namespace imaging
