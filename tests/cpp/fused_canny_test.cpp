// The fused detector against the stage-by-stage chain, bit for bit, for any number of threads,
// both suppressions, gray-level and float images of many sizes and padded rows; and its checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "imaging/schedules/canny.hpp"
#include "test_images.hpp"

namespace {

using Tensor = tensor::Tensor<float>;
using imaging::CannySettings;
using imaging::Magnitudes;
using imaging::Suppression;
using test_images::expect_same_bits;

// Rectangles of random levels on a ramp, with noise: long weak edges that cross many stripes.
std::vector<float> scene(int rows, int cols, unsigned seed, bool whole_levels) {
    // The draws depend on the seed alone, so two calls that differ only in whole_levels give the
    // same picture, once with fractions and once truncated.
    std::mt19937 rng(seed);
    std::vector<float> levels(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) levels[r * cols + c] = 40.0f + 100.0f * c / cols;
    for (int n = 0; n < 5; ++n) {
        // A rectangle may reach past the picture or have no rows or columns: with 7 rows, top 5
        // and height 6 give bottom 11, and the loops stop at row 6. Later rectangles paint over
        // earlier ones.
        const int top = static_cast<int>(rng() % rows), left = static_cast<int>(rng() % cols);
        const int bottom = top + static_cast<int>(rng() % rows), right = left + static_cast<int>(rng() % cols);
        const float level = static_cast<float>(rng() % 256);
        for (int r = top; r < rows && r < bottom; ++r)
            for (int c = left; c < cols && c < right; ++c) levels[r * cols + c] = level;
    }
    std::normal_distribution<float> noise(0.0f, 12.0f);
    for (float& v : levels) {
        // Clamping after the noise keeps each level within 0 to 255, which the later conversion to
        // bytes needs.
        v = std::min(255.0f, std::max(0.0f, v + noise(rng)));
        // Truncated after the clamp, 254.9 becomes 254, so the byte picture and the tensor made
        // from it hold equal values.
        if (whole_levels) v = static_cast<float>(static_cast<int>(v));
    }
    return levels;
}

// The picture in rows `pad` elements longer than it, the padding filled with `filler`.
template <typename Pixel>
std::vector<Pixel> padded(const std::vector<float>& levels, int rows, int cols, int pad, Pixel filler) {
    // Rows start cols + pad elements apart: for 7x40 with pad 3 the vector holds 7 * 43 = 301
    // elements and row 1 starts at 43.
    std::vector<Pixel> data(static_cast<std::size_t>(rows) * (cols + pad), filler);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) data[r * (cols + pad) + c] = static_cast<Pixel>(levels[r * cols + c]);
    return data;
}

Tensor tensor_of(const std::vector<float>& levels, int rows, int cols) {
    // The elements start without values and the copy sets them, so levels must hold exactly rows *
    // cols numbers.
    Tensor t(rows, cols, tensor::uninitialized);
    std::copy(levels.begin(), levels.end(), t.data);
    return t;
}

struct Size {
    int rows, cols, blur;
};

// GoogleTest finds this by the argument's namespace and uses it to print the parameter in failure
// messages.
void PrintTo(const Size& size, std::ostream* out) {
    *out << size.rows << "x" << size.cols << " blur " << size.blur;
}

// The smallest sides for blur 1 and 2, 7 and 11, are the limits that the refusal messages below
// give. A smaller size here would make canny throw instead of comparing.
const Size sizes[] = {{7, 7, 1},    {7, 40, 1},   {40, 7, 1},   {8, 9, 1},    {11, 11, 2},  {15, 15, 3},
                      {12, 23, 1},  {12, 24, 1},  {12, 25, 1},  {20, 37, 1},  {28, 41, 1},  {33, 18, 2},
                      {64, 64, 1},  {97, 131, 2}, {200, 150, 1}, {301, 9, 1},  {9, 301, 1},  {130, 70, 3},
                      {520, 40, 1}, {45, 530, 2}};

// Only low and high count here, since the test overwrites the blur, the suppression and the thread
// count. The second pair leaves no gap between the thresholds, and the third is the lowest that
// the check allows.
const CannySettings threshold_pairs[] = {{20, 60, 1, Suppression::along_gradient, 1},
                                         {35, 35, 1, Suppression::along_gradient, 1},
                                         {0, 0, 1, Suppression::along_gradient, 1}};

// The 20 sizes, two suppressions and two magnitude modes make 80 cases. Each compares 3 threshold
// pairs with 5 thread counts on 2 pictures, 30 comparisons in all.
class FusedAgainstStages : public testing::TestWithParam<std::tuple<Size, Suppression, Magnitudes>> {};

TEST_P(FusedAgainstStages, SameBitsForEveryThreadCount) {
    const auto [size, suppression, magnitudes] = GetParam();
    // The seed comes from the size, 12023 for 12x23, so a failure can be repeated and the four
    // variants of one size share their pictures.
    const unsigned seed = static_cast<unsigned>(size.rows * 1000 + size.cols);
    const std::vector<float> whole = scene(size.rows, size.cols, seed, true);
    const std::vector<float> fractional = scene(size.rows, size.cols, seed, false);
    // The fillers 255 and NaN stand out from the picture, so a read past a row's end can show up
    // as a difference from the stages, which get tensors without padding.
    const int pad = 3;
    const std::vector<std::uint8_t> gray = padded<std::uint8_t>(whole, size.rows, size.cols, pad, 255);
    const std::vector<float> floats = padded<float>(fractional, size.rows, size.cols, pad,
                                                    std::numeric_limits<float>::quiet_NaN());
    // The second member is the distance between row starts in elements, not the width. The images
    // point into gray and floats, which must outlive them.
    const imaging::GrayImage<std::uint8_t> gray_image{gray.data(), size.cols + pad, size.rows, size.cols};
    const imaging::GrayImage<float> float_image{floats.data(), size.cols + pad, size.rows, size.cols};
    // The settings are copied, so changing them here leaves the table as it was for the next case.
    for (CannySettings s : threshold_pairs) {
        s.blur = size.blur;
        s.suppression = suppression;
        s.magnitudes = magnitudes;
        // The expected results are made once for each threshold pair, while s.threads is still 1
        // from the table, and then serve for each thread count.
        const Tensor from_gray = imaging::canny_by_stages(tensor_of(whole, size.rows, size.cols), s);
        const Tensor from_floats = imaging::canny_by_stages(tensor_of(fractional, size.rows, size.cols), s);
        for (s.threads = 1; s.threads <= 5; ++s.threads) {
            SCOPED_TRACE("low " + std::to_string(s.low) + " high " + std::to_string(s.high) + " threads " +
                         std::to_string(s.threads));
            expect_same_bits(imaging::canny(gray_image, s), from_gray);
            expect_same_bits(imaging::canny(float_image, s), from_floats);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FusedAgainstStages,
                         testing::Combine(testing::ValuesIn(sizes),
                                          testing::Values(Suppression::along_gradient, Suppression::any_direction),
                                          testing::Values(Magnitudes::kept, Magnitudes::recomputed)),
                         [](const testing::TestParamInfo<std::tuple<Size, Suppression, Magnitudes>>& info) {
                             // GoogleTest needs unique names of letters, digits and underscores,
                             // such as 12x23_blur1_any_kept. They stay unique as long as no entry
                             // in sizes is repeated.
                             const Size size = std::get<0>(info.param);
                             return std::to_string(size.rows) + "x" + std::to_string(size.cols) + "_blur" +
                                    std::to_string(size.blur) +
                                    (std::get<1>(info.param) == Suppression::any_direction ? "_any" : "_gradient") +
                                    (std::get<2>(info.param) == Magnitudes::kept ? "_kept" : "_recomputed");
                         });

// Values that are not finite send the fused detector down the stage-by-stage route.
TEST(FusedCanny, PicturesThatAreNotFiniteGiveTheStagesResult) {
    for (unsigned seed = 0; seed < 6; ++seed) {
        // The heights run from 23 to 28 at a fixed width of 31, while the blur below alternates
        // between 1 and 2.
        const Tensor picture = test_images::noisy(23 + static_cast<int>(seed), 31, seed, true);
        for (const Suppression suppression : {Suppression::along_gradient, Suppression::any_direction}) {
            CannySettings s{20, 60, 1 + static_cast<int>(seed % 2), suppression, 1};
            const Tensor expected = imaging::canny_by_stages(picture, s);
            for (s.threads = 1; s.threads <= 3; ++s.threads)
                expect_same_bits(imaging::canny(imaging::GrayImage<float>{picture.data, 31, picture.dims[0], 31}, s),
                                 expected);
        }
    }
}

// One bad call and the exact text it must throw. The tables use settings with a single fault, so
// the message does not depend on the order of the checks.
struct Refusal {
    int rows, cols;
    CannySettings settings;
    const char* message;
};

class FusedCannyRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(FusedCannyRefuses, WithItsMessage) {
    const Refusal& r = GetParam();
    const std::vector<std::uint8_t> gray(static_cast<std::size_t>(r.rows) * r.cols, 0);
    const std::vector<float> floats(gray.size(), 0.0f);
    // Route 0 passes bytes and route 1 floats, because both overloads must refuse with the same
    // words.
    for (int route = 0; route < 2; ++route) {
        try {
            if (route == 0)
                imaging::canny(imaging::GrayImage<std::uint8_t>{gray.data(), r.cols, r.rows, r.cols}, r.settings);
            else
                imaging::canny(imaging::GrayImage<float>{floats.data(), r.cols, r.rows, r.cols}, r.settings);
            // This failure does not end the test, so the other route still runs.
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& error) {
            // The std::string makes this compare the text, not two pointers.
            EXPECT_EQ(std::string(error.what()), r.message);
        }
    }
}

// Comparisons with NaN are false, so a check that only looked for low > high would accept it. The
// condition has to be that the right order holds.
const float nan_value = std::numeric_limits<float>::quiet_NaN();
const char* const bad_thresholds = "canny: thresholds must satisfy 0 <= low <= high";

// In the last two rows just one side is too short: 6 is below 7 though 9 is enough, and 10 is
// below 11 though 30 is enough.
INSTANTIATE_TEST_SUITE_P(
    Table, FusedCannyRefuses,
    testing::Values(Refusal{9, 9, {-1, 5, 1, Suppression::along_gradient, 1}, bad_thresholds},
                    Refusal{9, 9, {6, 5, 1, Suppression::any_direction, 1}, bad_thresholds},
                    Refusal{9, 9, {1, nan_value, 1, Suppression::along_gradient, 1}, bad_thresholds},
                    Refusal{9, 9, {nan_value, 1, 1, Suppression::along_gradient, 1}, bad_thresholds},
                    Refusal{9, 9, {1, 2, 0, Suppression::along_gradient, 1}, "canny: blur must be >= 1"},
                    Refusal{9, 9, {1, 2, 1, Suppression::along_gradient, 0}, "canny: threads must be >= 1"},
                    Refusal{6, 9, {1, 2, 1, Suppression::along_gradient, 1},
                            "canny: a 6x9 image is too small for blur=1: each side needs at least 7 pixels"},
                    Refusal{30, 10, {1, 2, 2, Suppression::any_direction, 4},
                            "canny: a 30x10 image is too small for blur=2: each side needs at least 11 pixels"}));

}  // namespace
