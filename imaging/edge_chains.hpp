// Edge pixels linked into chains of sub-pixel positions.
#pragma once

#include <cstdint>

#include "imaging/schedules/reused_memory.hpp"
#include "imaging/schedules/subpixel.hpp"

namespace imaging {

// In memory kept from one call to the next, as the chains of pictures of one size take it.
struct EdgeChains {
    schedules::ReusedVector<float> positions;     // (row, column) pairs, chain after chain
    schedules::ReusedVector<std::int64_t> ends;   // the number of points up to the end of each chain
    schedules::ReusedVector<std::uint8_t> closed;  // 1 for a closed curve, whose last point joins its first
};

// Two edge pixels are linked when they are 4-neighbours, or diagonal neighbours that share no
// 4-neighbour on an edge (so that a corner is one link, not a triangle). A pixel with 2 links
// continues a chain; the others (ends, junctions, lone pixels) end it. First, from each such
// pixel in row-major order, each unused link in the order E, SE, S, SW, W, NW, N, NE starts a
// chain that runs until it meets another (a junction belongs to every chain that meets it;
// a lone pixel is a chain of one point); then each remaining loop of 2-link pixels is a closed
// chain, from its first pixel in row-major order along its first link in that order.
EdgeChains link_chains(const EdgePoints& points);

}  // namespace imaging
