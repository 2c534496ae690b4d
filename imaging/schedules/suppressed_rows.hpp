// The step of the fused and tiled schedules after the gradient: rows of scaled magnitudes
// suppressed, each handed on as soon as it is written.
#pragma once

#include <algorithm>
#include <cstdint>

#include "imaging/detector_rules.hpp"
#include "imaging/kernels/kernel_table.hpp"

namespace imaging::schedules {

// Rows [first, end) of the suppressed gradient of a map of map_rows x map_cols magnitudes.
// `scaled(i)` gives the scaled magnitudes of map row i (`cols` values: the map's columns, or
// those of a tile's frame), `directions(i)` its direction bytes, or nullptr to suppress along any
// direction, and `out(i)` where its suppressed values go; `done(i, row)` follows each row.
template <typename Scaled, typename Directions, typename Out, typename Done>
void suppress_rows(const kernels::KernelTable& k, int first, int end, int map_rows, int map_cols, int cols,
                   Scaled scaled, Directions directions, Out out, Done done) {
    for (int i = first; i < end; ++i) {
        float* row = out(i);
        if (rules::suppressed_to_zero(i, map_rows, map_cols) || cols < 3) {
            std::fill(row, row + cols, 0.0f);
        } else {
            const float* up = scaled(i - 1);
            const float* mid = scaled(i);
            const float* down = scaled(i + 1);
            if (const std::uint8_t* along = directions(i))
                k.suppress_row_along(up, mid, down, along, row, cols);
            else
                k.suppress_row_any(up, mid, down, row, cols);
        }
        done(i, row);
    }
}

}  // namespace imaging::schedules
