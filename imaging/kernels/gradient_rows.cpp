// Sobel responses, their magnitude and direction, and the scans around them.
#include "imaging/kernels/responses.hpp"
#include "imaging/kernels/rows.hpp"
#include "imaging/kernels/weights.hpp"

namespace imaging::kernels::QUORVALE_ISA {

namespace {

// The sector of (gx, gy): across columns when |gy| <= |gx| tan 22.5, across rows when
// |gy| >= |gx| tan 67.5, else the diagonal that the signs choose.
mask directions_of(floats gx, floats gy) {
    // Comparing |gy| with a multiple of |gx| finds the sector without a division or an arctangent.
    // For gx = 10, gy = 3 the limit is about 4.14, so the result is across_columns; for gx = gy =
    // 5 neither limit holds and the positive product gives down_right.
    const floats ax = abs(gx), ay = abs(gy);
    const mask columns = ay <= ax * splat(tan_22_5);
    const mask rows = ay >= ax * splat(tan_67_5);
    const mask same_sign = gx * gy > splat(0.0f);
    const mask diagonal = same_sign ? mask{} + int{down_right} : mask{} + int{down_left};
    // The order of the choices matters: a zero gradient passes both tests (0 <= 0 and 0 >= 0) and
    // must come out as across_columns, as in direction_of.
    return columns ? mask{} + int{across_columns} : (rows ? mask{} + int{across_rows} : diagonal);
}

// The one-pixel form of directions_of, with the same tests in the same order, so that a pixel's
// sector does not depend on whether a vector or a scalar loop handles it.
std::uint8_t direction_of(float gx, float gy) {
    const float ax = __builtin_fabsf(gx), ay = __builtin_fabsf(gy);
    if (ay <= ax * tan_22_5) return across_columns;
    if (ay >= ax * tan_67_5) return across_rows;
    return gx * gy > 0.0f ? down_right : down_left;
}

// A NaN `v` compares false and leaves `largest` as it was; swapping the operands of the test would
// lose that. Callers record NaN separately.
float largest_of(float largest, float v) { return v > largest ? v : largest; }

}  // namespace

void widen_row(const std::uint8_t* in, float* out, int cols) {
    int j = 0;
    for (; j + lanes <= cols; j += lanes) store(out + j, to_floats(load_bytes(in + j)));
    for (; j < cols; ++j) out[j] = static_cast<float>(in[j]);
}

// Every 16-bit level is exactly a float32; the compiler vectorizes this loop for the file's
// instruction set.
void widen_row16(const std::uint16_t* in, float* out, int cols) {
    for (int j = 0; j < cols; ++j) out[j] = static_cast<float>(in[j]);
}

// The largest magnitude of a row alone: the root is monotonic, so the root of the largest square
// is the largest root, and one root per lane replaces one per pixel.
Largest largest_magnitude(const float* up, const float* mid, const float* down, int cols, Largest largest) {
    // Takes a square, not a magnitude. The test turns away NaN and the -1 of a lane that met no
    // number, so neither reaches the root.
    auto add_square = [&](float square) {
        if (square >= 0.0f) largest.value = largest_of(largest.value, __builtin_sqrtf(square));
        largest.has_nan |= square != square;
    };
    int j = 0;
    if (cols >= lanes) {
        // Below any real square, so a lane that sees only NaN still holds -1 at the end and
        // add_square can tell.
        floats top = splat(-1.0f);
        mask nan_lanes{};
        for (; j + lanes <= cols; j += lanes) {
            const auto [gx, gy] = responses(load(up + j), load(up + j + 1), load(up + j + 2),
                                            load(mid + j), load(mid + j + 2), load(down + j),
                                            load(down + j + 1), load(down + j + 2));
            const floats square = gy * gy + gx * gx;
            top = square > top ? square : top;
            nan_lanes |= square != square;
        }
        for (int lane = 0; lane < lanes; ++lane) {
            add_square(top[lane]);
            largest.has_nan |= nan_lanes[lane] != 0;
        }
    }
    for (; j < cols; ++j) {
        const auto [gx, gy] = responses(up[j], up[j + 1], up[j + 2], mid[j], mid[j + 2], down[j],
                                        down[j + 1], down[j + 2]);
        add_square(gy * gy + gx * gx);
    }
    return largest;
}

Largest gradient_row(const float* up, const float* mid, const float* down, float* magnitude,
                     std::uint8_t* directions, int cols, Largest largest) {
    // Without `magnitude` nothing is stored, and `directions` is left untouched even when given.
    if (!magnitude) return largest_magnitude(up, mid, down, cols, largest);
    if (cols >= lanes) {
        floats top = splat(largest.value);
        mask nan_lanes{};
        for (int j = 0;; j += lanes) {
            // With 8 lanes and 20 columns, j runs 0, 8, then 12 instead of 16. Columns 12 to 15
            // are computed twice with equal results, and neither a maximum nor a NaN flag changes
            // on a repeat.
            if (j > cols - lanes) j = cols - lanes;  // the last vector overlaps the one before it
            const auto [gx, gy] = responses(load(up + j), load(up + j + 1), load(up + j + 2),
                                            load(mid + j), load(mid + j + 2), load(down + j),
                                            load(down + j + 1), load(down + j + 2));
            const floats m = sqrt(gy * gy + gx * gx);
            store(magnitude + j, m);
            if (directions) store_bytes(directions + j, directions_of(gx, gy));
            top = m > top ? m : top;
            nan_lanes |= m != m;
            if (j == cols - lanes) break;
        }
        for (int lane = 0; lane < lanes; ++lane) {
            largest.value = largest_of(largest.value, top[lane]);
            largest.has_nan |= nan_lanes[lane] != 0;
        }
        return largest;
    }
    // Rows narrower than one vector have no earlier vector to overlap, so they go pixel by pixel.
    for (int j = 0; j < cols; ++j) {
        const auto [gx, gy] = responses(up[j], up[j + 1], up[j + 2], mid[j], mid[j + 2], down[j],
                                        down[j + 1], down[j + 2]);
        const float m = __builtin_sqrtf(gy * gy + gx * gx);
        magnitude[j] = m;
        if (directions) directions[j] = direction_of(gx, gy);
        largest.value = largest_of(largest.value, m);
        largest.has_nan |= m != m;
    }
    return largest;
}

void direction_row(const float* gx, const float* gy, std::uint8_t* directions, int cols) {
    int j = 0;
    for (; j + lanes <= cols; j += lanes)
        store_bytes(directions + j, directions_of(load(gx + j), load(gy + j)));
    for (; j < cols; ++j) directions[j] = direction_of(gx[j], gy[j]);
}

// Folds the row into the `largest` passed in, so a scan can be chained row after row; an empty row
// returns it unchanged.
Largest largest_of_row(const float* row, int cols, Largest largest) {
    int j = 0;
    if (cols >= lanes) {
        floats top = splat(largest.value);
        mask nan_lanes{};
        for (; j + lanes <= cols; j += lanes) {
            const floats v = load(row + j);
            top = v > top ? v : top;
            nan_lanes |= v != v;
        }
        for (int lane = 0; lane < lanes; ++lane) {
            largest.value = largest_of(largest.value, top[lane]);
            largest.has_nan |= nan_lanes[lane] != 0;
        }
    }
    for (; j < cols; ++j) {
        largest.value = largest_of(largest.value, row[j]);
        largest.has_nan |= row[j] != row[j];
    }
    return largest;
}

void scale_row(const float* in, float* out, int cols, float factor) {
    const floats f = splat(factor);
    int j = 0;
    // Leftover columns go one at a time rather than through an overlapping last vector: with `in`
    // and `out` the same row, an overlap would multiply some values by `factor` twice.
    for (; j + lanes <= cols; j += lanes) store(out + j, load(in + j) * f);
    for (; j < cols; ++j) out[j] = in[j] * factor;
}

}  // namespace imaging::kernels::QUORVALE_ISA
