// The edge-detection stages on small worked examples, and the fast paths against plain conv.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/convolution.hpp"
#include "imaging/gaussian_blur.hpp"
#include "imaging/non_max_suppression.hpp"
#include "imaging/sobel.hpp"
#include "imaging/thresholds.hpp"
#include "tensor/elementwise.hpp"
#include "test_images.hpp"

using Tensor = tensor::Tensor<float>;
using test_images::expect_same_bits;
using test_images::noisy;

namespace {

Tensor image(int rows, int cols, std::vector<float> values) {
    Tensor t(rows, cols);
    for (std::size_t p = 0; p < values.size(); ++p) t.data[p] = values[p];
    return t;
}

Tensor constant(int rows, int cols, float value) {
    Tensor t(rows, cols, tensor::uninitialized);
    for (int p = 0; p < t.length(); ++p) t.data[p] = value;
    return t;
}

std::vector<float> values_of(const Tensor& t) { return std::vector<float>(t.data, t.data + t.length()); }

void expect_extents(const Tensor& t, int rows, int cols) {
    ASSERT_EQ(t.rank, 2);
    EXPECT_EQ(t.dims[0], rows);
    EXPECT_EQ(t.dims[1], cols);
}

// What `action` wrote to std::cout, and the message it failed with (empty when it did not).
struct Captured {
    std::string printed;
    std::string message;
};

Captured run_capturing(const std::function<void()>& action) {
    std::ostringstream captured;
    std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
    Captured run;
    try {
        action();
    } catch (const std::runtime_error& error) {
        run.message = error.what();
    }
    std::cout.rdbuf(saved);
    run.printed = captured.str();
    return run;
}

std::string stdout_of(const std::function<void()>& action) { return run_capturing(action).printed; }

std::string message_of(const std::function<void()>& action) {
    const std::string message = run_capturing(action).message;
    return message.empty() ? "no exception" : message;
}

Tensor kernel(int rows, int cols, std::vector<float> values) { return image(rows, cols, values); }

}  // namespace

TEST(Conv, IsACrossCorrelationWithoutFlip) {
    const Tensor result = imaging::conv(image(3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
                                        kernel(2, 2, {1, 0, 0, -1}));
    expect_extents(result, 2, 3);
    EXPECT_EQ(values_of(result), std::vector<float>(6, -5.0f));
}

TEST(Conv, RefusesOtherRanksBeforeAnything) {
    const int dims3[] = {2, 2, 2};
    const Tensor cube(3, dims3);
    const Tensor square(2, 2);
    EXPECT_EQ(message_of([&] { imaging::conv(cube, square); }), "conv: must have rank 2");
    EXPECT_EQ(message_of([&] { imaging::conv(square, cube); }), "conv: must have rank 2");
}

struct ConvSizeCase {
    int rows, cols, kernel_rows, kernel_cols;
    const char* outcome;  // extents "RxC" or the message
};

class ConvSizes : public testing::TestWithParam<ConvSizeCase> {};

TEST_P(ConvSizes, ZeroExtentsAreEmptyAndNegativeOnesAreRefused) {
    const ConvSizeCase& c = GetParam();
    std::string outcome;
    try {
        const Tensor result = imaging::conv(Tensor(c.rows, c.cols), Tensor(c.kernel_rows, c.kernel_cols));
        outcome = std::to_string(result.dims[0]) + "x" + std::to_string(result.dims[1]);
    } catch (const std::runtime_error& error) {
        outcome = error.what();
    }
    EXPECT_EQ(outcome, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConvSizes,
    testing::Values(ConvSizeCase{4, 4, 5, 5, "0x0"}, ConvSizeCase{4, 10, 5, 5, "0x6"},
                    ConvSizeCase{2, 6, 3, 3, "0x4"}, ConvSizeCase{3, 3, 5, 5, "conv: image 3x3 is too small for kernel 5x5"},
                    ConvSizeCase{9, 1, 3, 3, "conv: image 9x1 is too small for kernel 3x3"},
                    ConvSizeCase{0, 7, 2, 1, "conv: image 0x7 is too small for kernel 2x1"}));

TEST(GaussianKernel, IsTheWeightTableDividedBy159) {
    const Tensor k = imaging::gaussian_kernel();
    expect_extents(k, 5, 5);
    EXPECT_EQ(k(0, 0), 2.0f / 159.0f);
    EXPECT_EQ(k(2, 2), 15.0f / 159.0f);
    EXPECT_EQ(k(1, 2), 12.0f / 159.0f);
    EXPECT_EQ(k(4, 3), 4.0f / 159.0f);
}

struct ConstantBlurCase {
    int size, times;
    float level;
    double expected;
};

class ConstantBlur : public testing::TestWithParam<ConstantBlurCase> {};

TEST_P(ConstantBlur, ShowsTheRoundingOfTheKernel) {
    const ConstantBlurCase& c = GetParam();
    Tensor result;
    const std::string printed = stdout_of([&] {
        result = imaging::gaussian_blur(constant(c.size, c.size, c.level), c.times);
    });
    expect_extents(result, 1, 1);
    EXPECT_EQ(static_cast<double>(result.data[0]), c.expected);
    std::string lines;
    for (int pass = 0; pass < c.times; ++pass) lines += "gaussian_blur\n";
    EXPECT_EQ(printed, lines);
}

INSTANTIATE_TEST_SUITE_P(Table, ConstantBlur,
                         testing::Values(ConstantBlurCase{5, 1, 159.0f, 159.0},
                                         ConstantBlurCase{9, 2, 100.0f, 100.0},
                                         ConstantBlurCase{5, 1, 255.0f, 255.0000457763672},
                                         ConstantBlurCase{5, 1, 128.0f, 127.99998474121094},
                                         ConstantBlurCase{5, 1, 1.0f, 0.9999998807907104}));

TEST(GaussianBlur, AnImpulseGivesTheWeightTable) {
    Tensor impulse(9, 9);
    impulse(4, 4) = 159.0f;
    Tensor result;
    stdout_of([&] { result = imaging::gaussian_blur(impulse, 1); });
    expect_extents(result, 5, 5);
    EXPECT_EQ(result(1, 1), 9.0f);
    EXPECT_EQ(result(1, 2), 12.0f);
    EXPECT_EQ(result(2, 2), 15.0f);
    EXPECT_EQ(static_cast<double>(result(0, 0)), static_cast<double>(1.99999988f));
    EXPECT_EQ(static_cast<double>(result(0, 1)), static_cast<double>(3.99999976f));
    EXPECT_EQ(static_cast<double>(result(0, 2)), static_cast<double>(5.00000048f));
    EXPECT_EQ(result(4, 4), result(0, 0));  // the kernel is applied unflipped and centred
}

TEST(GaussianBlur, OutputIsCentredTwoPixelsInPerPass) {
    Tensor input(10, 7);
    input(2, 2) = 159.0f;
    Tensor result;
    stdout_of([&] { result = imaging::gaussian_blur(input, 1); });
    expect_extents(result, 6, 3);
    EXPECT_EQ(result(0, 0), 15.0f);
    EXPECT_EQ(input(2, 2), 159.0f);  // the input is untouched
}

TEST(GaussianBlur, SmallImagesGiveEmptyResults) {
    Tensor result;
    EXPECT_EQ(stdout_of([&] { result = imaging::gaussian_blur(Tensor(4, 4), 1); }), "gaussian_blur\n");
    expect_extents(result, 0, 0);
    stdout_of([&] { result = imaging::gaussian_blur(Tensor(4, 10), 1); });
    expect_extents(result, 0, 6);
}

TEST(GaussianBlur, ThePassThatMeetsTooFewRowsFailsAfterItsLine) {
    const Captured run = run_capturing([] { imaging::gaussian_blur(Tensor(9, 12), 3); });
    EXPECT_EQ(run.message, "conv: image 1x4 is too small for kernel 5x5");
    EXPECT_EQ(run.printed, "gaussian_blur\ngaussian_blur\ngaussian_blur\n");
}

TEST(GaussianBlur, RankIsCheckedByTheFirstPass) {
    const int dims[] = {20};
    const Captured run = run_capturing([&] { imaging::gaussian_blur(Tensor(1, dims), 2); });
    EXPECT_EQ(run.message, "conv: must have rank 2");
    EXPECT_EQ(run.printed, "gaussian_blur\n");
}

TEST(GaussianBlur, NoPassesGiveACopyAndNoLine) {
    const Tensor input = noisy(6, 6, 1, false);
    Tensor result;
    EXPECT_EQ(stdout_of([&] { result = imaging::gaussian_blur(input, 0); }), "");
    expect_same_bits(result, input);
    EXPECT_NE(result.data, input.data);
}

// The rolling strip against plain conv, over widths around the vector width and band height.
class BlurAgainstConv : public testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(BlurAgainstConv, SameBits) {
    const auto [rows, cols, awkward] = GetParam();
    const Tensor input = noisy(rows, cols, static_cast<unsigned>(rows * 1000 + cols), awkward);
    Tensor fast;
    stdout_of([&] { fast = imaging::gaussian_blur(input, 1); });
    expect_same_bits(fast, imaging::conv(input, imaging::gaussian_kernel()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlurAgainstConv,
                         testing::Combine(testing::Values(5, 6, 13, 68, 69, 140),
                                          testing::Values(5, 11, 12, 13, 19, 20, 21, 37),
                                          testing::Bool()));

struct SobelCase {
    const char* name;
    int rows, cols;
    std::vector<float> input;
    std::vector<float> expected;
};

class SobelExamples : public testing::TestWithParam<SobelCase> {};

TEST_P(SobelExamples, MatchTheWorkedValues) {
    const SobelCase& c = GetParam();
    const Tensor input = image(c.rows, c.cols, c.input);
    const Tensor result = imaging::sobel_operator(input);
    expect_extents(result, c.rows - 2, c.cols - 2);
    EXPECT_EQ(values_of(result), c.expected);
    EXPECT_EQ(values_of(input), c.input);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SobelExamples,
    testing::Values(
        SobelCase{"vertical_step", 5, 5,
                  {0, 0, 100, 100, 100, 0, 0, 100, 100, 100, 0, 0, 100, 100, 100,
                   0, 0, 100, 100, 100, 0, 0, 100, 100, 100},
                  {255, 255, 0, 255, 255, 0, 255, 255, 0}},
        SobelCase{"diagonal_step", 5, 5,
                  {0, 100, 100, 100, 100, 0, 0, 100, 100, 100, 0, 0, 0, 100, 100,
                   0, 0, 0, 0, 100, 0, 0, 0, 0, 0},
                  {255, 255, 85, 85, 255, 255, 0, 85, 255}},
        SobelCase{"largest_seven", 3, 3, {0, 0, 1.75f, 0, 0, 1.75f, 0, 0, 1.75f}, {254.99998474121094f}},
        SobelCase{"flat_is_zero_not_nan", 4, 5, std::vector<float>(20, 42.0f), std::vector<float>(6, 0.0f)},
        SobelCase{"two_rows", 2, 6, std::vector<float>(12, 1.0f), {}},
        SobelCase{"two_cols", 6, 2, std::vector<float>(12, 1.0f), {}}),
    [](const testing::TestParamInfo<SobelCase>& info) { return std::string(info.param.name); });

TEST(Sobel, RefusesOtherRanksAndTooSmallImages) {
    const int dims1[] = {9};
    const int dims3[] = {3, 3, 3};
    EXPECT_EQ(message_of([&] { imaging::sobel_operator(Tensor(1, dims1)); }), "conv: must have rank 2");
    EXPECT_EQ(message_of([&] { imaging::sobel_operator(Tensor(3, dims3)); }), "conv: must have rank 2");
    EXPECT_EQ(message_of([&] { imaging::sobel_operator(Tensor(1, 5)); }),
              "conv: image 1x5 is too small for kernel 3x3");
}

// The Sobel result by the two full convolutions, element-wise magnitude, maximum and mul.
Tensor literal_sobel(const Tensor& input) {
    const Tensor gx = imaging::conv(input, kernel(3, 3, {-1, 0, 1, -2, 0, 2, -1, 0, 1}));
    const Tensor gy = imaging::conv(input, kernel(3, 3, {-1, -2, -1, 0, 0, 0, 1, 2, 1}));
    Tensor magnitude(gx.dims[0], gx.dims[1], tensor::uninitialized);
    float largest = -2147483648.0f;
    for (int p = 0; p < gx.length(); ++p) {
        magnitude.data[p] = std::sqrt(gy.data[p] * gy.data[p] + gx.data[p] * gx.data[p]);
        largest = magnitude.data[p] > largest ? magnitude.data[p] : largest;
    }
    return tensor::mul(magnitude, 255.0f / largest);
}

void expect_same_values(const Tensor& actual, const Tensor& expected) {
    ASSERT_EQ(actual.length(), expected.length());
    for (int p = 0; p < actual.length(); ++p) {
        if (std::isnan(expected.data[p]))
            EXPECT_TRUE(std::isnan(actual.data[p])) << p;
        else
            EXPECT_EQ(actual.data[p], expected.data[p]) << p;
    }
}

// The fused pass against the two convolutions it replaces, infinities and NaN included.
class SobelAgainstConv : public testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(SobelAgainstConv, SameValues) {
    const auto [rows, cols, awkward] = GetParam();
    const Tensor input = noisy(rows, cols, static_cast<unsigned>(rows * 7 + cols), awkward);
    expect_same_values(imaging::sobel_operator(input), literal_sobel(input));
}

// One value that is not finite, at every position of small images: wherever it sits, and
// whatever weights it meets, the result is that of the full sums.
class SobelOneNonFinite : public testing::TestWithParam<std::tuple<int, int, float>> {};

TEST_P(SobelOneNonFinite, AtEveryPosition) {
    const auto [rows, cols, special] = GetParam();
    for (int p = 0; p < rows * cols; ++p) {
        Tensor input = noisy(rows, cols, static_cast<unsigned>(p), false);
        input.data[p] = special;
        SCOPED_TRACE("position " + std::to_string(p));
        expect_same_values(imaging::sobel_operator(input), literal_sobel(input));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SobelOneNonFinite,
                         testing::Combine(testing::Values(3, 4, 5), testing::Values(3, 4, 11),
                                          testing::Values(std::numeric_limits<float>::infinity(),
                                                          -std::numeric_limits<float>::infinity(),
                                                          std::numeric_limits<float>::quiet_NaN())));

INSTANTIATE_TEST_SUITE_P(Sizes, SobelAgainstConv,
                         testing::Combine(testing::Values(3, 4, 17), testing::Values(3, 9, 10, 11, 33),
                                          testing::Bool()));

struct NmsCase {
    const char* name;
    int rows, cols;
    std::vector<float> input;
    std::vector<float> expected;
};

class NmsExamples : public testing::TestWithParam<NmsCase> {};

TEST_P(NmsExamples, MatchTheWorkedValues) {
    const NmsCase& c = GetParam();
    const Tensor result = imaging::non_max_suppression(image(c.rows, c.cols, c.input));
    expect_extents(result, c.rows, c.cols);
    const std::vector<float> actual = values_of(result);
    ASSERT_EQ(actual.size(), c.expected.size());
    for (std::size_t p = 0; p < actual.size(); ++p) EXPECT_EQ(actual[p], c.expected[p]) << p;
}

const float nan_value = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, NmsExamples,
    testing::Values(
        NmsCase{"peak_keeps_its_cross", 5, 5,
                {0, 2, 4, 2, 0, 3, 5, 7, 5, 3, 6, 8, 10, 8, 6, 3, 5, 7, 5, 3, 0, 2, 4, 2, 0},
                {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 8, 10, 8, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0}},
        NmsCase{"ridge_is_not_thinned", 5, 5,
                {0, 50, 100, 50, 0, 0, 50, 100, 50, 0, 0, 50, 100, 50, 0, 0, 50, 100, 50, 0, 0, 50, 100, 50, 0},
                {0, 0, 0, 0, 0, 0, 50, 100, 50, 0, 0, 50, 100, 50, 0, 0, 50, 100, 50, 0, 0, 0, 0, 0, 0}},
        NmsCase{"ramp_is_removed", 3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, std::vector<float>(9, 0.0f)},
        NmsCase{"diagonals_hold", 3, 3, {1, 9, 1, 9, 5, 9, 1, 9, 1}, {0, 0, 0, 0, 5, 0, 0, 0, 0}},
        NmsCase{"pit_is_removed", 3, 3, {6, 6, 6, 6, 5, 6, 6, 6, 6}, std::vector<float>(9, 0.0f)},
        NmsCase{"plateau_survives", 3, 3, std::vector<float>(9, 5.0f), {0, 0, 0, 0, 5, 0, 0, 0, 0}},
        NmsCase{"sobel_step", 3, 3, {255, 255, 0, 255, 255, 0, 255, 255, 0}, {0, 0, 0, 0, 255, 0, 0, 0, 0}},
        NmsCase{"two_rows", 2, 7, std::vector<float>(14, 3.0f), std::vector<float>(14, 0.0f)},
        NmsCase{"one_col", 7, 1, std::vector<float>(7, 3.0f), std::vector<float>(7, 0.0f)},
        NmsCase{"nan_pixel", 3, 3, {1, 1, 1, 1, nan_value, 1, 1, 1, 1}, std::vector<float>(9, 0.0f)},
        NmsCase{"nan_neighbour_fails_one_direction", 3, 3, {9, 1, 9, nan_value, 5, 1, 9, 1, 9},
                {0, 0, 0, 0, 5, 0, 0, 0, 0}},
        NmsCase{"nan_neighbours_fail_all", 3, 3, {9, 9, nan_value, nan_value, 5, 1, 9, 9, 9},
                std::vector<float>(9, 0.0f)}),
    [](const testing::TestParamInfo<NmsCase>& info) { return std::string(info.param.name); });

TEST(NonMaxSuppression, WideRowsMatchTheRuleEverywhere) {
    const Tensor input = noisy(7, 45, 3, true);
    const Tensor result = imaging::non_max_suppression(input);
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 45; ++j) {
            float expected = 0.0f;
            if (i > 0 && i < 6 && j > 0 && j < 44) {
                const float v = input(i, j);
                const auto holds = [&](int di, int dj) {
                    return v >= input(i + di, j + dj) && v >= input(i - di, j - dj);
                };
                if (holds(0, 1) || holds(1, 0) || holds(1, 1) || holds(1, -1)) expected = v;
            }
            EXPECT_EQ(std::memcmp(&result(i, j), &expected, sizeof(float)), 0) << i << "," << j;
        }
}

TEST(RankChecks, AddressingStagesUseTheElementAccessMessage) {
    const int dims3[] = {2, 2, 2};
    const Tensor cube(3, dims3);
    const Tensor scalar;
    for (const Tensor* t : {&cube, &scalar}) {
        EXPECT_EQ(message_of([&] { imaging::non_max_suppression(*t); }), "Error: incorrect number of indexes");
        EXPECT_EQ(message_of([&] { imaging::double_threshold(*t, 1, 2); }), "Error: incorrect number of indexes");
        EXPECT_EQ(message_of([&] { imaging::hysterisis(*t, 1, 2); }), "Error: incorrect number of indexes");
    }
}

TEST(DoubleThreshold, WorkedExample) {
    const Tensor result = imaging::double_threshold(image(3, 3, {10, 60, 200, 49.5f, 50, 100, 0, 100, 100}), 50, 100);
    EXPECT_EQ(values_of(result), (std::vector<float>{0, 50, 255, 0, 50, 255, 0, 255, 255}));
}

struct ThresholdCase {
    float pixel, low, high, double_expected, hysterisis_expected;
};

class OnePixel : public testing::TestWithParam<ThresholdCase> {};

TEST_P(OnePixel, BothOperations) {
    const ThresholdCase& c = GetParam();
    const Tensor input = image(1, 1, {c.pixel});
    EXPECT_EQ(imaging::double_threshold(input, c.low, c.high).data[0], c.double_expected);
    EXPECT_EQ(imaging::hysterisis(input, c.low, c.high).data[0], c.hysterisis_expected);
}

INSTANTIATE_TEST_SUITE_P(Table, OnePixel,
                         testing::Values(ThresholdCase{100, 50, 100, 255, 255},
                                         ThresholdCase{75, 50, 100, 50, 0},
                                         ThresholdCase{49, 50, 100, 0, 0},
                                         ThresholdCase{nan_value, 0, 0, 0, 0},
                                         ThresholdCase{7, 9, 5, 255, 255},   // high is tested first
                                         ThresholdCase{0, -1, 1, 50, 0},
                                         ThresholdCase{5, 5, nan_value, 50, 0}));

TEST(Hysterisis, WorkedExample) {
    const Tensor input = image(4, 5, {120, 60, 0, 70, 80, 0, 60, 0, 0, 75, 0, 0, 60, 0, 0, 90, 55, 0, 0, 101});
    const Tensor result = imaging::hysterisis(input, 50, 100);
    EXPECT_EQ(values_of(result), (std::vector<float>{255, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 255, 0, 0,
                                                     255, 255, 0, 0, 255}));
}

TEST(Hysterisis, DoesNotWrapAroundRows) {
    // A weak pixel in the first column, a strong one in the last column of the row above.
    const Tensor input = image(2, 4, {0, 0, 0, 200, 60, 0, 0, 0});
    EXPECT_EQ(values_of(imaging::hysterisis(input, 50, 100)), (std::vector<float>{0, 0, 0, 255, 0, 0, 0, 0}));
}

TEST(Hysterisis, APhotographSizedRegionNeedsNoRecursion) {
    // One weak serpentine path 2 million pixels long, reached from a strong pixel at one end.
    const int rows = 2000, cols = 2000;
    Tensor input(rows, cols);
    for (int i = 0; i < rows; i += 2)
        for (int j = 0; j < cols; ++j) input(i, j) = 60.0f;
    for (int i = 1; i < rows; i += 2) input(i, (i / 2) % 2 == 0 ? cols - 1 : 0) = 60.0f;
    input(0, 0) = 200.0f;
    const Tensor result = imaging::hysterisis(input, 50, 100);
    EXPECT_EQ(result(rows - 2, cols - 1), 255.0f);
    EXPECT_EQ(result(rows - 2, 0), 255.0f);
    EXPECT_EQ(result(1, 1), 0.0f);
}
