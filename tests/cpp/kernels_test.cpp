// Each runnable instruction set's row kernels against plain scalar definitions, over widths
// around every vector width, on values with ties, NaN and infinities; nothing is written past
// a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "imaging/kernels/kernel_table.hpp"
#include "imaging/kernels/weights.hpp"
#include "reference.hpp"
#include "test_images.hpp"

namespace {

using imaging::kernels::KernelTable;
using imaging::kernels::Largest;
using test_images::same_bits;

const float inf = std::numeric_limits<float>::infinity();
const float nan_value = std::numeric_limits<float>::quiet_NaN();
// Written past the end of every output row; a kernel must leave it.
const float guard_value = -12345.5f;
const std::uint8_t guard_byte = 0xA5;
// Adds 160 bytes behind a row of floats and 40 behind a row of bytes, so a store that runs a
// little too far changes a guard element instead of memory outside the vector.
constexpr int guard = 40;

// Widths up to 70 leave every possible remainder for vectors of 4, 8, 16, 32 and 64 elements; the
// longer ones lie around 128 and 256 or need many full vectors. `smallest` is 3 for kernels whose
// pixels need a neighbour on both sides.
std::vector<int> widths(int smallest) {
    std::vector<int> all;
    for (int cols = smallest; cols <= 70; ++cols) all.push_back(cols);
    for (int cols : {127, 128, 129, 255, 256, 257, 1000, 1031}) all.push_back(cols);
    return all;
}

// Values with many ties (small integers, both zeros) between plain ones; with `awkward`, also
// NaN, infinities and values whose squares overflow.
std::vector<float> values(std::size_t count, unsigned seed, bool awkward) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> plain(-300.0f, 300.0f);
    // The last two are finite, but their squares, 9e60 and 4e50, are far above the largest float
    // of about 3.4e38.
    const float specials[] = {nan_value, -nan_value, inf, -inf, 3e30f, -2e25f};
    std::vector<float> v(count);
    for (float& x : v) {
        // Of 16 equally likely picks, 0 to 5 give an integer from 0 to 5, 6 gives -0, and 7 gives
        // a special value if `awkward` is set. The others, and 7 without `awkward`, give a plain
        // value.
        const unsigned pick = rng() % 16;
        if (pick < 6) x = static_cast<float>(rng() % 6);
        else if (pick == 6) x = -0.0f;
        else if (pick == 7 && awkward) x = specials[rng() % 6];
        else x = plain(rng);
    }
    return v;
}

// The order of the tests decides the edge cases. A zero gradient meets 0 <= 0 and counts as
// across_columns. With NaN in either response both comparisons fail, and so does the product's,
// which leaves down_left. Equal positive responses such as 3 and 3 lie between the two borders and
// have a positive product, so they give down_right.
std::uint8_t direction_of(float gx, float gy) {
    const float ax = std::fabs(gx), ay = std::fabs(gy);
    if (ay <= ax * imaging::kernels::tan_22_5) return imaging::kernels::across_columns;
    if (ay >= ax * imaging::kernels::tan_67_5) return imaging::kernels::across_rows;
    return gx * gy > 0.0f ? imaging::kernels::down_right : imaging::kernels::down_left;
}

std::uint8_t class_of(float v, float low, float high) {
    // Reads the class off the reference's output level, so the threshold rule itself is kept in
    // one place: 255 is strong, 50 is weak and anything else is suppressed.
    const float level = reference::level_of(v, low, high);
    return level == 255.0f ? imaging::kernels::strong : level == 50.0f ? imaging::kernels::weak : imaging::kernels::suppressed;
}

template <typename T>
void expect_guard(const std::vector<T>& out, std::size_t from, T value) {
    // `from` is the first element the kernel must leave alone. The ASSERT ends only this helper,
    // so the calling test goes on with its next check.
    for (std::size_t p = from; p < out.size(); ++p)
        ASSERT_EQ(std::memcmp(&out[p], &value, sizeof value), 0) << "written past the row at " << p;
}

// `actual` may be longer than `cols`, and whatever follows must still hold guard_value. The blur
// test relies on this to check the gaps between its output rows.
void expect_row(const std::vector<float>& actual, const std::vector<float>& expected, int cols) {
    for (int j = 0; j < cols; ++j)
        ASSERT_TRUE(same_bits(actual[j], expected[j])) << "column " << j << ": " << actual[j] << " != " << expected[j];
    expect_guard(actual, static_cast<std::size_t>(cols), guard_value);
}

class RowKernels : public testing::TestWithParam<const KernelTable*> {
protected:
    // Refers to the table this instance was started with, so each test below runs once for every
    // table that runnable() lists.
    const KernelTable& k = *GetParam();
};

TEST_P(RowKernels, WidenRowGivesEachGrayLevel) {
    for (int cols : widths(1)) {
        SCOPED_TRACE(cols);
        std::vector<std::uint8_t> in(static_cast<std::size_t>(cols));
        std::vector<std::uint16_t> in16(static_cast<std::size_t>(cols));
        for (int j = 0; j < cols; ++j) {
            // The cast keeps the value modulo 256. As 37 is odd, any 256 neighbouring columns hold
            // all 256 levels, so the widths from 256 up try each of them.
            in[j] = static_cast<std::uint8_t>(j * 37 + cols);
            // Starts near 65535 and wraps modulo 65536. Values above 32767 matter because widening
            // them as signed numbers would turn them negative.
            in16[j] = static_cast<std::uint16_t>(65535 - j * 4099 - cols);
        }
        std::vector<float> out(cols + guard, guard_value), out16(cols + guard, guard_value), expected(cols),
            expected16(cols);
        k.widen_row(in.data(), out.data(), cols);
        k.widen_row16(in16.data(), out16.data(), cols);
        for (int j = 0; j < cols; ++j) {
            expected[j] = static_cast<float>(in[j]);
            expected16[j] = static_cast<float>(in16[j]);
        }
        expect_row(out, expected, cols);
        expect_row(out16, expected16, cols);
    }
}

// Weights whose rows mirror top to bottom as the Gaussian's do, but whose columns do not, so
// that a column taken in the wrong order shows.
std::vector<float> mirrored_weights() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> weight(-1.0f, 1.0f);
    std::vector<float> w(25);
    // Rows 0 and 4 share their weights, as do rows 1 and 3. For k = 2 both targets are the same
    // element, since 4 - 2 = 2, so the middle row is its own mirror.
    for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 5; ++l) w[k * 5 + l] = w[(4 - k) * 5 + l] = weight(rng);
    return w;
}

// The walk of blur_walk in pieces of `piece` input rows (its state starting as garbage), or with
// `piece` 0, blur_rows in one call.
void blur_in_pieces(const KernelTable& k, const float* in, std::ptrdiff_t in_stride, float* out,
                    std::ptrdiff_t out_stride, int out_rows, int out_cols, const float* w, int piece) {
    if (piece == 0) {
        k.blur_rows(in, in_stride, out, out_stride, out_rows, out_cols, w);
        return;
    }
    // One buffer serves all the calls, because a window of five rows can reach back into rows that
    // came with an earlier piece.
    std::vector<float> state(imaging::kernels::blur_state_floats(out_cols), guard_value);
    // `done` counts input rows, of which there are four more than output rows. With 3 output rows
    // and pieces of 3, the 7 input rows arrive as 3, 3 and 1.
    for (int done = 0; done < out_rows + 4; done += piece) {
        const int rows = std::min(piece, out_rows + 4 - done);
        // Output row i needs input rows i to i + 4, so a piece that starts at input row `done`
        // first completes output row done - 4, or row 0 while fewer than four rows have gone
        // before. For pieces starting at 0, 3 and 6 the output pointer is at rows 0, 0 and 2.
        k.blur_walk(in + done * in_stride, in_stride, rows, done, state.data(),
                    out + std::max(done - 4, 0) * out_stride, out_stride, out_cols, w);
    }
}

TEST_P(RowKernels, BlurRowsIsTheConvolutionInKernelOrder) {
    const auto gaussian = imaging::kernels::gaussian_kernel_values();
    const std::vector<std::vector<float>> kernels = {std::vector<float>(gaussian.begin(), gaussian.end()),
                                                     mirrored_weights()};
    for (const std::vector<float>& w : kernels)
        for (int out_rows : {1, 2, 3, 7})
            for (int out_cols : widths(1))
                for (int piece : {0, 1, 3, 6}) {
                    SCOPED_TRACE(std::to_string(out_rows) + "x" + std::to_string(out_cols) + " in pieces of " +
                                 std::to_string(piece));
                    // The input needs four extra columns for a kernel five wide. The further 3,
                    // and the 5 in the output, make the strides differ from the widths, so a
                    // kernel that confuses the two reads or writes the wrong place.
                    const std::ptrdiff_t in_stride = out_cols + 4 + 3, out_stride = out_cols + 5;
                    const std::vector<float> in =
                        values(static_cast<std::size_t>((out_rows + 4) * in_stride), out_cols * 7 + out_rows, true);
                    // Rows and gaps all start as guard values, so a gap that was written to can be
                    // told from one left alone.
                    std::vector<float> out(static_cast<std::size_t>(out_rows * out_stride + guard), guard_value);
                    blur_in_pieces(k, in.data(), in_stride, out.data(), out_stride, out_rows, out_cols, w.data(),
                                   piece);
                    // The whole padded rows through the plain sums; each output row starts the same.
                    reference::Tensor padded(out_rows + 4, static_cast<int>(in_stride), tensor::uninitialized);
                    std::copy(in.begin(), in.end(), padded.data);
                    // The reference also convolves the spare input columns, so its rows are longer
                    // than out_cols. The comparison below therefore steps by sums.dims[1] and
                    // takes only the first out_cols values of each row.
                    const reference::Tensor sums = reference::conv(padded, reference::kernel_of(5, 5, w.data()));
                    for (int i = 0; i < out_rows; ++i) {
                        // Copies a whole stride, gap included, so that expect_row also checks the
                        // five elements between this output row and the next.
                        std::vector<float> row(out.begin() + i * out_stride, out.begin() + (i + 1) * out_stride);
                        const float* expected = sums.data + static_cast<std::ptrdiff_t>(i) * sums.dims[1];
                        expect_row(row, std::vector<float>(expected, expected + out_cols), out_cols);
                }
                expect_guard(out, static_cast<std::size_t>(out_rows * out_stride), guard_value);
                }
}

struct Gradient {
    std::vector<float> magnitude;
    std::vector<std::uint8_t> directions;
    Largest largest;
};

// The two full 3x3 sums, zero weights included, then the magnitude and direction of each.
Gradient gradient_by_conv(const float* rows[3], int cols, Largest largest) {
    Gradient g{std::vector<float>(cols), std::vector<std::uint8_t>(cols), largest};
    for (int j = 0; j < cols; ++j) {
        float gx = 0.0f, gy = 0.0f;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                // The additions run in row-major order of the weights. Float sums depend on their
                // order, and the results are compared with same_bits, so another order could fail
                // by a last digit.
                gx = gx + rows[r][j + c] * imaging::kernels::sobel_horizontal[r * 3 + c];
                gy = gy + rows[r][j + c] * imaging::kernels::sobel_vertical[r * 3 + c];
            }
        const float m = std::sqrt(gy * gy + gx * gx);
        g.magnitude[j] = m;
        g.directions[j] = direction_of(gx, gy);
        // A comparison with NaN is false, so a NaN magnitude never becomes the largest; it is
        // recorded in has_nan instead.
        g.largest.value = m > g.largest.value ? m : g.largest.value;
        g.largest.has_nan |= std::isnan(m);
    }
    return g;
}

TEST_P(RowKernels, GradientRowIsTheSobelConvolutionForFiniteValues) {
    // The first start lets the row decide the result. 1e6 is above any magnitude these inputs can
    // give and must come back unchanged, and a has_nan that is already set must stay set although
    // the row has no NaN. This is what lets a caller carry the result from row to row.
    const Largest starts[] = {{imaging::kernels::no_largest, false}, {1e6f, false}, {0.0f, true}};
    for (int cols : widths(1))
        for (const Largest start : starts) {
            SCOPED_TRACE(cols);
            // Awkward values stay out because the expected sums include the zero weights: 0 times
            // infinity is NaN, which a kernel that skips those weights would not produce. Each
            // input row is two longer than the output, as a window three wide needs.
            const std::vector<float> in = values(static_cast<std::size_t>(3 * (cols + 2)), cols, false);
            const float* rows[3] = {in.data(), in.data() + cols + 2, in.data() + 2 * (cols + 2)};
            const Gradient expected = gradient_by_conv(rows, cols, start);
            std::vector<float> magnitude(cols + guard, guard_value);
            std::vector<std::uint8_t> directions(cols + guard, guard_byte);
            const Largest largest =
                k.gradient_row(rows[0], rows[1], rows[2], magnitude.data(), directions.data(), cols, start);
            expect_row(magnitude, expected.magnitude, cols);
            for (int j = 0; j < cols; ++j) ASSERT_EQ(directions[j], expected.directions[j]) << "column " << j;
            expect_guard(directions, static_cast<std::size_t>(cols), guard_byte);
            EXPECT_TRUE(same_bits(largest.value, expected.largest.value));
            EXPECT_EQ(largest.has_nan, expected.largest.has_nan);

            std::vector<float> alone(cols + guard, guard_value);
            // Without a place for directions the magnitudes must not change.
            k.gradient_row(rows[0], rows[1], rows[2], alone.data(), nullptr, cols, start);
            expect_row(alone, expected.magnitude, cols);

            // With both outputs null the kernel still has to find the same largest value and NaN
            // flag.
            const Largest only = k.gradient_row(rows[0], rows[1], rows[2], nullptr, nullptr, cols, start);
            EXPECT_TRUE(same_bits(only.value, expected.largest.value)) << "the largest alone";
            EXPECT_EQ(only.has_nan, expected.largest.has_nan) << "the largest alone";
        }
}

// Responses on and beside the borders of the direction sectors, with every sign, and the
// awkward values.
std::vector<float> responses_near_borders(const std::vector<float>& gx, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<float> gy(gx.size());
    for (std::size_t p = 0; p < gx.size(); ++p) {
        const float tan = rng() % 2 ? imaging::kernels::tan_22_5 : imaging::kernels::tan_67_5;
        const float border = std::fabs(gx[p]) * tan;
        // The border itself and the floats just above and below it tell <= from < and >= from >.
        // gx[p] as a response lands on a diagonal, and the zeros, NaN and infinity cover what the
        // arithmetic on borders does not reach.
        const float picks[] = {border, std::nextafter(border, inf), std::nextafter(border, 0.0f), gx[p],
                               0.0f, -0.0f, nan_value, inf};
        gy[p] = picks[rng() % 8] * (rng() % 2 ? 1.0f : -1.0f);
    }
    return gy;
}

TEST_P(RowKernels, DirectionRowFollowsTheSectorRule) {
    for (int cols : widths(1)) {
        SCOPED_TRACE(cols);
        const std::vector<float> gx = values(static_cast<std::size_t>(cols), cols, true);
        const std::vector<float> gy = responses_near_borders(gx, cols);
        std::vector<std::uint8_t> directions(cols + guard, guard_byte);
        k.direction_row(gx.data(), gy.data(), directions.data(), cols);
        for (int j = 0; j < cols; ++j)
            ASSERT_EQ(directions[j], direction_of(gx[j], gy[j])) << "gx " << gx[j] << " gy " << gy[j];
        expect_guard(directions, static_cast<std::size_t>(cols), guard_byte);
    }
}

TEST_P(RowKernels, LargestOfRowSkipsNaNAndReportsIt) {
    // The start of 250 is beaten only by rows with a value above it, as plain values reach up to
    // 300. The last start must keep its has_nan even for rows without NaN.
    const Largest starts[] = {{imaging::kernels::no_largest, false}, {250.0f, false}, {-inf, true}};
    for (int cols : widths(1))
        for (const Largest start : starts) {
            // Widths divisible by three get no awkward values, so has_nan must also be seen to
            // stay false.
            const std::vector<float> row = values(static_cast<std::size_t>(cols), cols * 3, cols % 3 != 0);
            Largest expected = start;
            for (float v : row) {
                expected.value = v > expected.value ? v : expected.value;
                expected.has_nan |= std::isnan(v);
            }
            const Largest largest = k.largest_of_row(row.data(), cols, start);
            EXPECT_TRUE(same_bits(largest.value, expected.value)) << cols;
            EXPECT_EQ(largest.has_nan, expected.has_nan) << cols;
        }
}

TEST_P(RowKernels, ScaleRowMultipliesInPlaceOrNot) {
    for (int cols : widths(1))
        for (const float factor : {0.0f, 255.0f / 1123.25f, inf}) {
            SCOPED_TRACE(cols);
            std::vector<float> in = values(static_cast<std::size_t>(cols), cols, true);
            std::vector<float> expected(static_cast<std::size_t>(cols));
            for (int j = 0; j < cols; ++j) expected[j] = in[j] * factor;
            std::vector<float> out(cols + guard, guard_value);
            k.scale_row(in.data(), out.data(), cols, factor);
            expect_row(out, expected, cols);
            // Only now does the input get its guard, for the run that writes over it. `expected`
            // was computed before, while `in` still held the unscaled values.
            in.resize(in.size() + guard, guard_value);
            k.scale_row(in.data(), in.data(), cols, factor);
            expect_row(in, expected, cols);
        }
}

// Three rows of a magnitude with ties, NaN and infinities, and a direction for each pixel.
struct Neighbourhood {
    std::vector<float> rows;
    std::vector<std::uint8_t> directions;
    const float* up() const { return rows.data(); }
    // The three rows lie back to back, so `cols` must be the width the neighbourhood was built
    // with.
    const float* mid(int cols) const { return rows.data() + cols; }
    const float* down(int cols) const { return rows.data() + 2 * cols; }
};

Neighbourhood neighbourhood(int cols) {
    std::vector<float> v = values(static_cast<std::size_t>(3 * cols), cols * 5, true);
    for (float& x : v) x = std::fabs(x);  // magnitudes: -0 stays
    std::mt19937 rng(cols);
    std::vector<std::uint8_t> directions(static_cast<std::size_t>(cols));
    // Draws all four direction codes, 0 to 3, independently of the magnitudes, so each code meets
    // ties, NaN and infinities.
    for (std::uint8_t& d : directions) d = static_cast<std::uint8_t>(rng() % 4);
    return {v, directions};
}

TEST_P(RowKernels, SuppressRowAnyKeepsMaximaAlongAnyDirection) {
    for (int cols : widths(3)) {
        SCOPED_TRACE(cols);
        const Neighbourhood n = neighbourhood(cols);
        const float *up = n.up(), *mid = n.mid(cols), *down = n.down(cols);
        // The middle row of the plain rule over the three rows.
        reference::Tensor three(3, cols, tensor::uninitialized);
        std::copy(n.rows.begin(), n.rows.end(), three.data);
        const reference::Tensor kept = reference::non_max_suppression(three);
        // Only the middle of the three rows has neighbours both above and below, so it alone is
        // compared with the kernel's row.
        const std::vector<float> expected(kept.data + cols, kept.data + 2 * cols);
        std::vector<float> out(cols + guard, guard_value);
        k.suppress_row_any(up, mid, down, out.data(), cols);
        expect_row(out, expected, cols);
    }
}

TEST_P(RowKernels, SuppressRowAlongKeepsMaximaAlongTheirOwnDirection) {
    for (int cols : widths(3)) {
        SCOPED_TRACE(cols);
        const Neighbourhood n = neighbourhood(cols);
        const float *up = n.up(), *mid = n.mid(cols), *down = n.down(cols);
        // The loop leaves the first and last columns at 0, as they lack a neighbour on one side;
        // the kernel has to write that 0 itself, since its output starts as guard values.
        std::vector<float> expected(static_cast<std::size_t>(cols), 0.0f);
        for (int j = 1; j < cols - 1; ++j) {
            // The neighbour first in row-major order, then the other.
            const float pairs[4][2] = {
                {mid[j - 1], mid[j + 1]}, {up[j], down[j]}, {up[j - 1], down[j + 1]}, {up[j + 1], down[j - 1]}};
            // The direction codes serve as indexes here, so the pairs must stay in the order of
            // the codes' values.
            const float* pair = pairs[n.directions[j]];
            // Strict against the first neighbour but not against the second, so one pixel of a
            // tied pair survives. Along a row 1 5 5 1, the first 5 passes 5 > 1 and 5 >= 5 and is
            // kept, while the second fails 5 > 5 and becomes 0. NaN in the pixel or in either
            // neighbour fails a comparison and also gives 0.
            expected[j] = mid[j] > pair[0] && mid[j] >= pair[1] ? mid[j] : 0.0f;
        }
        std::vector<float> out(cols + guard, guard_value);
        k.suppress_row_along(up, mid, down, n.directions.data(), out.data(), cols);
        expect_row(out, expected, cols);
    }
}

struct Thresholds {
    float low, high;
};

// Ties with the values, both equal, zero, low above high (the high test comes first) and NaN.
const Thresholds threshold_pairs[] = {{2, 4}, {3, 3}, {0, 0}, {0, 5}, {5, 1}, {1, nan_value}, {nan_value, 2}};

TEST_P(RowKernels, ThresholdAndClassifyRowsFollowTheDoubleThreshold) {
    for (int cols : widths(1))
        for (const Thresholds t : threshold_pairs) {
            SCOPED_TRACE(std::to_string(cols) + " low " + std::to_string(t.low) + " high " + std::to_string(t.high));
            const std::vector<float> in = values(static_cast<std::size_t>(cols), cols * 9, true);
            std::vector<float> levels(cols + guard, guard_value), expected_levels(static_cast<std::size_t>(cols));
            std::vector<std::uint8_t> classes(cols + guard, guard_byte);
            k.threshold_row(in.data(), levels.data(), cols, t.low, t.high);
            k.classify_row(in.data(), classes.data(), cols, t.low, t.high);
            for (int j = 0; j < cols; ++j) {
                // One expected class serves both kernels, so threshold_row and classify_row cannot
                // drift apart. With low 5 and high 1, a value of 3 is strong although it is below
                // low.
                const std::uint8_t c = class_of(in[j], t.low, t.high);
                expected_levels[j] =
                    c == imaging::kernels::strong ? 255.0f : c == imaging::kernels::weak ? 50.0f : 0.0f;
                ASSERT_EQ(classes[j], c) << "column " << j << " value " << in[j];
            }
            expect_row(levels, expected_levels, cols);
            expect_guard(classes, static_cast<std::size_t>(cols), guard_byte);
        }
}

TEST_P(RowKernels, EdgeRowMarksStrongAndReachedPixels) {
    for (int cols : widths(1)) {
        std::vector<std::uint8_t> classes(static_cast<std::size_t>(cols));
        // As 7 is odd, any four neighbouring columns hold the four codes 0 to 3.
        for (int j = 0; j < cols; ++j) classes[j] = static_cast<std::uint8_t>((j * 7 + cols) % 4);
        std::vector<float> out(cols + guard, guard_value), expected(static_cast<std::size_t>(cols));
        k.edge_row(classes.data(), out.data(), cols);
        // The comparison covers strong and any code above it, so this rule depends on the numeric
        // order of the classes.
        for (int j = 0; j < cols; ++j) expected[j] = classes[j] >= imaging::kernels::strong ? 255.0f : 0.0f;
        SCOPED_TRACE(cols);
        expect_row(out, expected, cols);
    }
}

INSTANTIATE_TEST_SUITE_P(InstructionSets, RowKernels, testing::ValuesIn(imaging::kernels::runnable()),
                         [](const testing::TestParamInfo<const KernelTable*>& info) {
                             // The table's name becomes part of the test's name, so it may hold
                             // only characters that GoogleTest accepts there.
                             return std::string(info.param->name);
                         });

TEST(KernelTables, EveryBuiltOneThatRunsIsListedBestFirst) {
    const std::vector<std::string> built = imaging::kernels::built();
    const std::vector<const KernelTable*> runnable = imaging::kernels::runnable();
    ASSERT_FALSE(runnable.empty());
    // The portable table must come last in both lists, which also means that it runs on every
    // machine the test runs on.
    EXPECT_EQ(built.back(), "portable");
    EXPECT_EQ(std::string(runnable.back()->name), "portable");
    // Never goes back between tables, so each one must be found at or after the place of the one
    // before it. A table out of order sends the search to the end of the list, and the check then
    // fails for it and for all that follow.
    std::size_t at = 0;
    for (const KernelTable* table : runnable) {
        while (at < built.size() && built[at] != table->name) ++at;
        EXPECT_LT(at, built.size()) << table->name << " is not among the built ones, in order";
    }
}

}  // namespace
