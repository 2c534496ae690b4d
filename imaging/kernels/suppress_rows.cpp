// Non-maximum suppression of one row: by all four directions, or along the gradient's own.
#include "imaging/kernels/rows.hpp"

namespace imaging::kernels::QUORVALE_ISA {

namespace {

// Calls step(j) for vectors covering the interior columns 1 .. cols-2 (the last vector overlaps
// the one before it), or returns false when the interior is narrower than a vector.
template <typename Step>
bool for_interior_vectors(int cols, Step step) {
    const int last = cols - 1 - lanes;  // start of the vector that ends at column cols-2
    if (last < 1) return false;
    for (int j = 1;; j += lanes) {
        if (j > last) j = last;
        step(j);
        if (j == last) return true;
    }
}

// A comparison with NaN is false, so a NaN pixel, and a direction with a NaN neighbour, never
// hold.
bool any_direction_holds(const float* up, const float* mid, const float* down, int j) {
    const float v = mid[j];
    return ((v >= mid[j - 1]) & (v >= mid[j + 1])) | ((v >= up[j]) & (v >= down[j])) |
           ((v >= up[j - 1]) & (v >= down[j + 1])) | ((v >= up[j + 1]) & (v >= down[j - 1]));
}

bool largest_along(const float* up, const float* mid, const float* down, std::uint8_t direction,
                   int j) {
    const float v = mid[j];
    switch (direction) {
        case across_columns: return (v > mid[j - 1]) & (v >= mid[j + 1]);
        case across_rows: return (v > up[j]) & (v >= down[j]);
        case down_right: return (v > up[j - 1]) & (v >= down[j + 1]);
        default: return (v > up[j + 1]) & (v >= down[j - 1]);
    }
}

}  // namespace

void suppress_row_any(const float* up, const float* mid, const float* down, float* out, int cols) {
    const bool vectors = for_interior_vectors(cols, [&](int j) {
        const floats v = load(mid + j);
        const mask horizontal = (v >= load(mid + j - 1)) & (v >= load(mid + j + 1));
        const mask vertical = (v >= load(up + j)) & (v >= load(down + j));
        const mask diagonal = (v >= load(up + j - 1)) & (v >= load(down + j + 1));
        const mask anti_diagonal = (v >= load(up + j + 1)) & (v >= load(down + j - 1));
        store(out + j, select(horizontal | vertical | diagonal | anti_diagonal, v, floats{}));
    });
    if (!vectors)
        for (int j = 1; j < cols - 1; ++j)
            out[j] = any_direction_holds(up, mid, down, j) ? mid[j] : 0.0f;
    out[0] = out[cols - 1] = 0.0f;
}

void suppress_row_along(const float* up, const float* mid, const float* down,
                        const std::uint8_t* directions, float* out, int cols) {
    const bool vectors = for_interior_vectors(cols, [&](int j) {
        const mask d = load_bytes(directions + j);
        const mask columns = d == int{across_columns};
        const mask rows = d == int{across_rows};
        const mask right = d == int{down_right};
        const floats first = select(
            columns, load(mid + j - 1),
            select(rows, load(up + j), select(right, load(up + j - 1), load(up + j + 1))));
        const floats second = select(
            columns, load(mid + j + 1),
            select(rows, load(down + j), select(right, load(down + j + 1), load(down + j - 1))));
        const floats v = load(mid + j);
        store(out + j, select((v > first) & (v >= second), v, floats{}));
    });
    if (!vectors)
        for (int j = 1; j < cols - 1; ++j)
            out[j] = largest_along(up, mid, down, directions[j], j) ? mid[j] : 0.0f;
    out[0] = out[cols - 1] = 0.0f;
}

}  // namespace imaging::kernels::QUORVALE_ISA
