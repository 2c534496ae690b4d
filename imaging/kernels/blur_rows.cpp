// The 5x5 Gaussian pass over a band of rows, as strips of vectors walking down the band.
#include "imaging/kernels/rows.hpp"

namespace imaging::kernels::QUORVALE_ISA {

namespace {

constexpr int kernel_size = 5;

// Vectors side by side in one strip: their addition chains overlap, which hides the adder's
// latency where there are registers enough for them.
#if defined(__AVX512F__)
constexpr int strip_vectors = 2;
#else
constexpr int strip_vectors = 1;
#endif

// The strip of N vectors of output columns starting at `col`. Input row r adds its kernel row
// k = r - i to output row i for the five rows i = r-4 .. r. Walking r downwards gives every
// output its kernel rows in order 0..4, and the columns of each kernel row are added in order
// 0..4, so each output keeps its own order of additions. The kernel's rows mirror top to bottom
// (row 4 = row 0, row 3 = row 1), so one product feeds the two outputs that use the same weight.
template <int N>
void blur_strip(const float* __restrict in, std::ptrdiff_t in_stride, float* __restrict out,
                std::ptrdiff_t out_stride, int out_rows, int col, const floats (&w)[3][kernel_size]) {
    // acc0[n] waits for kernel row 4 (output r-4), ..., acc3[n] for kernel row 1 (output r-1).
    floats acc0[N] = {}, acc1[N] = {}, acc2[N] = {}, acc3[N] = {};
    for (int r = 0; r < out_rows + kernel_size - 1; ++r) {
        const float* row = in + r * in_stride + col;
        floats acc4[N] = {};
        for (int l = 0; l < kernel_size; ++l) {
            for (int n = 0; n < N; ++n) {
                const floats x = load(row + l + n * lanes);
                const floats p0 = x * w[0][l];
                const floats p1 = x * w[1][l];
                const floats p2 = x * w[2][l];
                acc4[n] = acc4[n] + p0;
                acc3[n] = acc3[n] + p1;
                acc2[n] = acc2[n] + p2;
                acc1[n] = acc1[n] + p1;
                acc0[n] = acc0[n] + p0;
            }
        }
        if (r >= kernel_size - 1)
            for (int n = 0; n < N; ++n) store(out + (r - 4) * out_stride + col + n * lanes, acc0[n]);
        for (int n = 0; n < N; ++n) {
            acc0[n] = acc1[n];
            acc1[n] = acc2[n];
            acc2[n] = acc3[n];
            acc3[n] = acc4[n];
        }
    }
}

// One output column, added in the kernel's order: images narrower than a vector.
void blur_column(const float* in, std::ptrdiff_t in_stride, float* out, std::ptrdiff_t out_stride,
                 int out_rows, int col, const float* weights) {
    for (int i = 0; i < out_rows; ++i) {
        float sum = 0.0f;
        for (int k = 0; k < kernel_size; ++k)
            for (int l = 0; l < kernel_size; ++l)
                sum = sum + in[(i + k) * in_stride + col + l] * weights[k * kernel_size + l];
        out[i * out_stride + col] = sum;
    }
}

}  // namespace

void blur_rows(const float* in, std::ptrdiff_t in_stride, float* out, std::ptrdiff_t out_stride,
               int out_rows, int out_cols, const float* weights) {
    if (out_rows <= 0 || out_cols <= 0) return;
    floats w[3][kernel_size];
    for (int k = 0; k < 3; ++k)
        for (int l = 0; l < kernel_size; ++l) w[k][l] = splat(weights[k * kernel_size + l]);
    constexpr int wide = strip_vectors * lanes;
    int col = 0;
    if (out_cols >= wide) {
        // The last strip overlaps the one before it: those outputs are computed twice, the same.
        for (; col < out_cols; col += wide)
            blur_strip<strip_vectors>(in, in_stride, out, out_stride, out_rows,
                                      col > out_cols - wide ? out_cols - wide : col, w);
    } else if (out_cols >= lanes) {
        for (; col < out_cols; col += lanes)
            blur_strip<1>(in, in_stride, out, out_stride, out_rows,
                          col > out_cols - lanes ? out_cols - lanes : col, w);
    } else {
        for (; col < out_cols; ++col) blur_column(in, in_stride, out, out_stride, out_rows, col, weights);
    }
}

}  // namespace imaging::kernels::QUORVALE_ISA
