// The row kernels of the edge detector, one table per instruction set, and the choice among them.
// A row kernel allocates nothing, starts no thread and prints nothing: schedules call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imaging::kernels {

// The largest value of a scan, and whether a NaN was seen (a NaN never becomes the largest).
struct Largest {
    float value;
    bool has_nan;
};

inline constexpr float no_largest = -2147483648.0f;

// Directions of the gradient, coded in one byte per pixel: the edge runs across them.
enum Direction : std::uint8_t {
    across_columns = 0,  // neighbours (r, c-1) and (r, c+1)
    across_rows = 1,     // (r-1, c) and (r+1, c)
    down_right = 2,      // (r-1, c-1) and (r+1, c+1)
    down_left = 3,       // (r-1, c+1) and (r+1, c-1)
};

// Classes of hysteresis. A weak pixel that is reached becomes `reached`.
enum PixelClass : std::uint8_t { suppressed = 0, weak = 1, strong = 2, reached = 3 };

// Columns beyond a row's width that blur_walk's state holds, for strips that overlap at its end.
inline constexpr int blur_state_spare = 32;

inline constexpr std::size_t blur_state_floats(int out_cols) {
    return 4 * (static_cast<std::size_t>(out_cols) + blur_state_spare);
}

struct KernelTable {
    const char* name;
    // Gray levels to floats.
    void (*widen_row)(const std::uint8_t* in, float* out, int cols);
    void (*widen_row16)(const std::uint16_t* in, float* out, int cols);
    // out_rows x out_cols outputs of the 5x5 kernel `weights`, from out_rows + 4 input rows of
    // out_cols + 4 values; each output adds its 25 products in row-major kernel order. The
    // kernel's rows must mirror top to bottom, as the Gaussian's do: rows 3 and 4 are not read.
    void (*blur_rows)(const float* in, std::ptrdiff_t in_stride, float* out,
                      std::ptrdiff_t out_stride, int out_rows, int out_cols, const float* weights);
    // The same walk in pieces: `in_rows` input rows following the `rows_before` that earlier
    // calls walked, the unfinished sums kept between calls in `state` (blur_state_floats(out_cols)
    // floats; its content is not read when rows_before is 0). Writes the outputs these rows
    // complete to `out`, from output max(rows_before - 4, 0) on: in_rows less the rows the first
    // output still lacks, max(4 - rows_before, 0). The same outputs as blur_rows, bit for bit.
    void (*blur_walk)(const float* in, std::ptrdiff_t in_stride, int in_rows, int rows_before, float* state,
                      float* out, std::ptrdiff_t out_stride, int out_cols, const float* weights);
    // Sobel responses of one row from three input rows of cols + 2 values: the magnitude
    // sqrt(gy*gy + gx*gx), unscaled (when `magnitude` is null, only its largest value), and when
    // `directions` is not null the direction of each. Exact for finite input only. Returns
    // `largest` updated with the row.
    Largest (*gradient_row)(const float* up, const float* mid, const float* down, float* magnitude,
                            std::uint8_t* directions, int cols, Largest largest);
    // The direction of each pixel from its two responses.
    void (*direction_row)(const float* gx, const float* gy, std::uint8_t* directions, int cols);
    Largest (*largest_of_row)(const float* row, int cols, Largest largest);
    void (*scale_row)(const float* in, float* out, int cols, float factor);
    // Non-maximum suppression of one row of `cols` values (cols >= 3), its two ends set to 0:
    // kept where the pixel is >= both neighbours along at least one of the four directions ...
    void (*suppress_row_any)(const float* up, const float* mid, const float* down, float* out,
                             int cols);
    // ... or where it is > the neighbour first in row-major order and >= the other, along its
    // own direction.
    void (*suppress_row_along)(const float* up, const float* mid, const float* down,
                               const std::uint8_t* directions, float* out, int cols);
    // 255 where v >= high, else 50 where v >= low, else 0.
    void (*threshold_row)(const float* in, float* out, int cols, float low, float high);
    // The same rule, as PixelClass bytes.
    void (*classify_row)(const float* in, std::uint8_t* classes, int cols, float low, float high);
    // 255 for strong and reached pixels, 0 otherwise.
    void (*edge_row)(const std::uint8_t* classes, float* out, int cols);
    // The sub-pixel offset (row, column) from its centre of each pixel at `columns` of a row, and
    // its unit gradient (row, column; 0 where there is none), four floats a pixel to `located`.
    // blurred[0..2] and magnitude[0..2] are the blurred values and unscaled magnitudes of the rows
    // above, at and below it, index x at column x, read at columns x - 1 .. x + 1. The rule:
    // subpixel_rows.cpp and quorvale.detector.subpixel.
    void (*locate_row)(const float* const* blurred, const float* const* magnitude, const int* columns,
                       int count, float* located);
};

// A row of gray levels as floats, by the kernel for their type.
inline void widen(const KernelTable& k, const std::uint8_t* in, float* out, int cols) { k.widen_row(in, out, cols); }
inline void widen(const KernelTable& k, const std::uint16_t* in, float* out, int cols) { k.widen_row16(in, out, cols); }

// The table in use: the best instruction set of this CPU, or the one named by QUORVALE_ISA when
// the CPU has it. Chosen once.
const KernelTable& active();

// Every table this build holds whose instruction set the CPU runs, best first; and the names of
// all tables this build holds.
std::vector<const KernelTable*> runnable();
std::vector<std::string> built();

}  // namespace imaging::kernels
