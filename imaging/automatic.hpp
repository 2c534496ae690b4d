// The detector's parameters chosen from the picture alone: its noise sets the blur and the floor
// of the thresholds, its contrast their ceiling. Every step is exact (float32 in a stated order,
// order statistics), so the choice is the same on every machine, and the same whether the
// picture is measured whole or tile by tile.
#pragma once

#include <vector>

#include "imaging/schedules/canny.hpp"

namespace imaging::automatic {

// What the choice is made from: the magnitudes of Immerkaer's noise residual on sampled rows,
// and the sums of whole blocks of block x block pixels. Both are multisets: the parts of a
// picture measured apart give, put together, what the whole gives.
struct Statistics {
    std::vector<float> residuals;
    std::vector<float> block_sums;
    int block = 8;
};

// Where a part lies: rows [first_row, end_row) and columns [first_col, end_col) of a picture of
// rows x cols; its block of gray levels covers the part and the one-pixel ring around it that
// lies inside the picture. Its bounds lie on the grid of the blocks (multiples of
// min(8, rows, cols)), or at the picture's end.
struct Part {
    int rows, cols;
    int first_row, end_row;
    int first_col, end_col;
};

template <typename Pixel>
Statistics measure(GrayImage<Pixel> block, const Part& part);

// The whole picture as one part.
template <typename Pixel>
Statistics measure(GrayImage<Pixel> picture) {
    return measure(picture, Part{picture.rows, picture.cols, 0, picture.rows, 0, picture.cols});
}

struct Choice {
    int blur;
    float low, high;  // in the units of the unscaled gradient magnitude
    float noise;      // the standard deviation of the noise, in gray levels
    float contrast;   // the contrast of the picture's edges, in gray levels
};

// The most blur passes the choice takes.
constexpr int most_blur = 10;

// The choice for `statistics` (consumed: they are reordered), at `blur` passes, or with the
// blur chosen too when `blur` is 0.
Choice choose(Statistics& statistics, int blur);

// The choice for a whole picture, measured in bands of rows on `threads` threads: the same as
// choose(measure(picture), blur).
template <typename Pixel>
Choice choose(GrayImage<Pixel> picture, int blur, int threads);

}  // namespace imaging::automatic
