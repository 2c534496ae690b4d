// Hysteresis linking on a byte class map: weak pixels 8-connected to strong ones become reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace imaging::kernels {

// PixelClass bytes of `rows` x `cols` pixels inside a one-pixel border of suppressed bytes;
// row r (0-based, inner) starts at data + (r + 1) * stride + 1.
struct ClassMap {
    std::uint8_t* data;
    std::ptrdiff_t stride;
    int rows;
    int cols;

    std::uint8_t* row(int r) const { return data + (r + 1) * stride + 1; }
};

// Breadth-first from every strong pixel of rows [first, end), over weak pixels of those rows
// only: independent stripes may be linked at the same time.
void link_stripe(const ClassMap& map, int first, int end);

// Where link_across writes the pixels it reaches: pixel (r, c) of the class map at
// [(r - ring) * stride + c - ring] of `values` (255.0) or of `bytes` (`on`), whichever is set. A
// map without its outer ring (ring = 1) leaves the ring's pixels out, though they link the others.
struct EdgeMap {
    float* values;
    std::uint8_t* bytes;
    std::uint8_t on;
    std::ptrdiff_t stride;
    int ring;
};

// Where the walks across the border between rows boundary - 1 and boundary start, once the
// stripes on both sides were linked: the strong or reached pixels of the two rows with a weak
// neighbour in the other, as offsets into map.data, added to `seeds`. Borders may be scanned at
// the same time.
void seeds_across(const ClassMap& map, int boundary, std::vector<std::ptrdiff_t>& seeds);

// Continues the links across the borders of stripes from their seeds, over weak pixels anywhere:
// each pixel reached is also set in `edges`. Several threads may do so at once, each from its own
// seeds, while nothing else changes the map: each pixel is claimed by one of them, and the pixels
// reached do not depend on the order.
void link_across(const ClassMap& map, std::vector<std::ptrdiff_t>& seeds, const EdgeMap& edges);

// Walks from the pixels at `starts` (offsets into map.data, each already strong or reached)
// over weak pixels anywhere in the map, turning them into reached ones and telling `reach`,
// when it is set, of each.
void link_from(const ClassMap& map, std::vector<std::ptrdiff_t>& starts,
               const std::function<void(std::ptrdiff_t)>& reach = {});

// Walks from `start` (a weak or strong pixel) over weak and strong pixels alike, turning each,
// `start` included, into a reached one and telling `reach` of each but `start`. Returns whether
// a strong pixel was among them. `pending` is the walk's queue, reused from call to call.
bool flood_from(const ClassMap& map, std::ptrdiff_t start, std::vector<std::ptrdiff_t>& pending,
                const std::function<void(std::ptrdiff_t)>& reach);

}  // namespace imaging::kernels
