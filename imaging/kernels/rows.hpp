// The row kernels of one instruction set, gathered into its table by table.cpp.
#pragma once

#include "imaging/kernels/kernel_table.hpp"
#include "imaging/kernels/simd.hpp"

namespace imaging::kernels::QUORVALE_ISA {

// Declares kernels that work on raw row pointers and a column count, so the caller owns every
// buffer and its size. Because they sit in the namespace QUORVALE_ISA names, each instruction set
// links its own definitions, reached through its table.
void widen_row(const std::uint8_t* in, float* out, int cols);
void widen_row16(const std::uint16_t* in, float* out, int cols);
void blur_rows(const float* in, std::ptrdiff_t in_stride, float* out, std::ptrdiff_t out_stride,
               int out_rows, int out_cols, const float* weights);
void blur_walk(const float* in, std::ptrdiff_t in_stride, int in_rows, int rows_before, float* state, float* out,
               std::ptrdiff_t out_stride, int out_cols, const float* weights);
Largest gradient_row(const float* up, const float* mid, const float* down, float* magnitude,
                     std::uint8_t* directions, int cols, Largest largest);
void direction_row(const float* gx, const float* gy, std::uint8_t* directions, int cols);
Largest largest_of_row(const float* row, int cols, Largest largest);
void scale_row(const float* in, float* out, int cols, float factor);
// Ties count as maxima, so a flat row stays whole except its first and last columns, which become
// 0.
void suppress_row_any(const float* up, const float* mid, const float* down, float* out, int cols);
// Strict against the first neighbour only: across columns, 3 7 7 3 keeps just the left 7.
void suppress_row_along(const float* up, const float* mid, const float* down,
                        const std::uint8_t* directions, float* out, int cols);
void threshold_row(const float* in, float* out, int cols, float low, float high);
void classify_row(const float* in, std::uint8_t* classes, int cols, float low, float high);
void edge_row(const std::uint8_t* classes, float* out, int cols);
// Writes four floats per entry of `columns`: row and column offset, then the unit gradient's row
// and column parts. Columns x - 1 and x + 1 are read too.
void locate_row(const float* const* blurred, const float* const* magnitude, const int* columns, int count,
                float* located);

}  // namespace imaging::kernels::QUORVALE_ISA
