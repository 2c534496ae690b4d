// The 5x5 Gaussian pass over a band of rows, as strips of vectors walking down the band, in one
// call or resumed call after call.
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

// Loads and stores of a strip's values: vectors, or single columns for pictures narrower than one.
template <typename V>
struct Values;

template <>
struct Values<floats> {
    static constexpr int width = lanes;
    static floats load(const float* p) { return QUORVALE_ISA::load(p); }
    static void store(float* p, floats v) { QUORVALE_ISA::store(p, v); }
    static floats splat(float x) { return QUORVALE_ISA::splat(x); }
};

template <>
struct Values<float> {
    static constexpr int width = 1;
    static float load(const float* p) { return *p; }
    static void store(float* p, float v) { *p = v; }
    static float splat(float x) { return x; }
};

// The strip of N values of output columns starting at `col`, walked down `in_rows` input rows
// after `rows_before` walked by earlier calls. Input row r adds its kernel row k = r - i to output
// row i for the five rows i = r-4 .. r. Walking r downwards gives every output its kernel rows in
// order 0..4, and the columns of each kernel row are added in order 0..4, so each output keeps
// its own order of additions. The kernel's rows mirror top to bottom (row 4 = row 0, row 3 =
// row 1), so one product feeds the two outputs that use the same weight. The four unfinished
// sums go to `state` between calls, as they are: a walk in pieces adds what one walk would.
template <typename V, int N>
void blur_strip(const float* __restrict in, std::ptrdiff_t in_stride, int in_rows, int rows_before,
                float* __restrict state, float* __restrict out, std::ptrdiff_t out_stride, int col,
                const V (&w)[3][kernel_size]) {
    using Io = Values<V>;
    constexpr int width = Io::width;
    // acc[0][n] waits for kernel row 4 (output r-4), ..., acc[3][n] for kernel row 1 (output r-1).
    V acc[4][N] = {};
    if (state && rows_before > 0)
        for (int a = 0; a < 4; ++a)
            for (int n = 0; n < N; ++n) acc[a][n] = Io::load(state + (a * N + n) * width);
    // Input rows before this one that the first output still misses.
    const int skip = rows_before < kernel_size - 1 ? kernel_size - 1 - rows_before : 0;
    for (int r = 0; r < in_rows; ++r) {
        const float* row = in + r * in_stride + col;
        V acc4[N] = {};
        for (int l = 0; l < kernel_size; ++l) {
            for (int n = 0; n < N; ++n) {
                const V x = Io::load(row + l + n * width);
                const V p0 = x * w[0][l];
                const V p1 = x * w[1][l];
                const V p2 = x * w[2][l];
                acc4[n] = acc4[n] + p0;
                acc[3][n] = acc[3][n] + p1;
                acc[2][n] = acc[2][n] + p2;
                acc[1][n] = acc[1][n] + p1;
                acc[0][n] = acc[0][n] + p0;
            }
        }
        if (r >= skip)
            for (int n = 0; n < N; ++n) Io::store(out + (r - skip) * out_stride + col + n * width, acc[0][n]);
        for (int n = 0; n < N; ++n) {
            acc[0][n] = acc[1][n];
            acc[1][n] = acc[2][n];
            acc[2][n] = acc[3][n];
            acc[3][n] = acc4[n];
        }
    }
    if (state)
        for (int a = 0; a < 4; ++a)
            for (int n = 0; n < N; ++n) Io::store(state + (a * N + n) * width, acc[a][n]);
}

// Strips of N values `width` wide across out_cols columns; the last overlaps the one before it
// when out_cols is not a multiple, and those outputs are computed twice, the same. Each strip
// keeps its sums in its own 4 * width floats of `state`.
template <typename V, int N>
void blur_strips(const float* in, std::ptrdiff_t in_stride, int in_rows, int rows_before, float* state,
                 float* out, std::ptrdiff_t out_stride, int out_cols, const float* weights) {
    constexpr int width = N * Values<V>::width;
    static_assert(width <= blur_state_spare, "a strip's sums must fit the state's spare columns");
    V w[3][kernel_size];
    for (int k = 0; k < 3; ++k)
        for (int l = 0; l < kernel_size; ++l) w[k][l] = Values<V>::splat(weights[k * kernel_size + l]);
    for (int col = 0, strip = 0; col < out_cols; col += width, ++strip)
        blur_strip<V, N>(in, in_stride, in_rows, rows_before, state ? state + strip * 4 * width : nullptr, out,
                         out_stride, col > out_cols - width ? out_cols - width : col, w);
}

}  // namespace

void blur_walk(const float* in, std::ptrdiff_t in_stride, int in_rows, int rows_before, float* state, float* out,
               std::ptrdiff_t out_stride, int out_cols, const float* weights) {
    if (in_rows <= 0 || out_cols <= 0) return;
    if (out_cols >= strip_vectors * lanes)
        blur_strips<floats, strip_vectors>(in, in_stride, in_rows, rows_before, state, out, out_stride, out_cols,
                                           weights);
    else if (out_cols >= lanes)
        blur_strips<floats, 1>(in, in_stride, in_rows, rows_before, state, out, out_stride, out_cols, weights);
    else
        blur_strips<float, 1>(in, in_stride, in_rows, rows_before, state, out, out_stride, out_cols, weights);
}

void blur_rows(const float* in, std::ptrdiff_t in_stride, float* out, std::ptrdiff_t out_stride,
               int out_rows, int out_cols, const float* weights) {
    blur_walk(in, in_stride, out_rows + kernel_size - 1, 0, nullptr, out, out_stride, out_cols, weights);
}

}  // namespace imaging::kernels::QUORVALE_ISA
