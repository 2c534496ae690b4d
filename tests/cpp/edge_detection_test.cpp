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
#include "reference.hpp"
#include "test_images.hpp"
#include "worked_examples.hpp"

using Tensor = tensor::Tensor<float>;
using test_images::expect_same_bits;
using test_images::noisy;

namespace {

// `values` are in row-major order and may not outnumber the elements; a shorter list leaves the
// rest at zero.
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

// The rank assertion returns from this helper alone: it guards the two reads of `dims`, while the
// calling test carries on.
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

// Points std::cout at a local buffer while `action` runs. An action may fail only with
// std::runtime_error: that is the one type caught, and the restoring line comes after the catch.
Captured run_capturing(const std::function<void()>& action) {
    std::ostringstream captured;
    std::streambuf* saved = std::cout.rdbuf(captured.rdbuf());
    Captured run;
    try {
        action();
    } catch (const std::runtime_error& error) {
        run.message = error.what();
    }
    // std::cout does not own its buffer, so the saved one goes back before `captured` is
    // destroyed.
    std::cout.rdbuf(saved);
    run.printed = captured.str();
    return run;
}

// Drops the failure message, so a caller has to notice a failed action by its result.
std::string stdout_of(const std::function<void()>& action) { return run_capturing(action).printed; }

std::string message_of(const std::function<void()>& action) {
    const std::string message = run_capturing(action).message;
    return message.empty() ? "no exception" : message;
}

Tensor kernel(int rows, int cols, std::vector<float> values) { return image(rows, cols, values); }

}  // namespace

// The stage that a worked example names, on its image, with its arguments.
Tensor run_stage(const worked_examples::Example& example, const Tensor& input) {
    // Arguments are read with at(), so an example with too few of them throws instead of reading
    // past the list.
    const std::vector<float>& a = example.arguments;
    if (example.stage == "gaussian_blur") return imaging::gaussian_blur(input, static_cast<int>(a.at(0)));
    if (example.stage == "sobel_operator") return imaging::sobel_operator(input);
    if (example.stage == "non_max_suppression") return imaging::non_max_suppression(input);
    if (example.stage == "double_threshold") return imaging::double_threshold(input, a.at(0), a.at(1));
    if (example.stage == "hysterisis") return imaging::hysterisis(input, a.at(0), a.at(1));
    // run_capturing catches this type, so a misspelt stage in an example is reported as a test
    // failure with its name.
    throw std::runtime_error("no stage named " + example.stage);
}

Tensor tensor_of(const worked_examples::Matrix& m) { return image(m.rows, m.cols, m.values); }

class WorkedExamples : public testing::TestWithParam<worked_examples::Example> {};

// The input is built a second time from the example and compared after the run, which shows that
// the stage left its operand unchanged.
TEST_P(WorkedExamples, GiveTheWorkedValues) {
    const worked_examples::Example& example = GetParam();
    const Tensor input = tensor_of(example.input);
    Tensor result;
    const Captured run = run_capturing([&] { result = run_stage(example, input); });
    // Stops here on failure, since `result` would still be the default scalar.
    ASSERT_EQ(run.message, "");
    expect_same_bits(result, tensor_of(example.expected));
    expect_same_bits(input, tensor_of(example.input));
    // gaussian_blur prints one line for each pass; the other stages are expected to print nothing.
    std::string lines;
    if (example.stage == "gaussian_blur")
        for (int pass = 0; pass < static_cast<int>(example.arguments[0]); ++pass) lines += "gaussian_blur\n";
    EXPECT_EQ(run.printed, lines);
}

// Each example's name becomes part of a test name, so names have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(File, WorkedExamples, testing::ValuesIn(worked_examples::load()),
                         [](const testing::TestParamInfo<worked_examples::Example>& info) { return info.param.name; });

// Each result is a pixel minus its lower-right neighbour, such as 1 - 6 = -5. A flipped kernel
// would give +5 instead. A 3x4 image under a 2x2 kernel leaves 2x3 results.
TEST(Conv, IsACrossCorrelationWithoutFlip) {
    const Tensor result = imaging::conv(image(3, 4, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
                                        kernel(2, 2, {1, 0, 0, -1}));
    expect_extents(result, 2, 3);
    EXPECT_EQ(values_of(result), std::vector<float>(6, -5.0f));
}

// The cube is tried on either side, so both the image and the kernel have their rank checked.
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

// A result extent is image - kernel + 1. A 4x10 image under a 5x5 kernel gives 0x6, which is
// allowed and empty; a 3x3 image gives -1x-1, which is refused. The operands are all zeros, as
// only their shapes matter.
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

// The last case has an empty image: 0 - 2 + 1 = -1 rows, so it is refused by the same rule as the
// others.
INSTANTIATE_TEST_SUITE_P(
    Table, ConvSizes,
    testing::Values(ConvSizeCase{4, 4, 5, 5, "0x0"}, ConvSizeCase{4, 10, 5, 5, "0x6"},
                    ConvSizeCase{2, 6, 3, 3, "0x4"}, ConvSizeCase{3, 3, 5, 5, "conv: image 3x3 is too small for kernel 5x5"},
                    ConvSizeCase{9, 1, 3, 3, "conv: image 9x1 is too small for kernel 3x3"},
                    ConvSizeCase{0, 7, 2, 1, "conv: image 0x7 is too small for kernel 2x1"}));

// The comparisons are exact, so a weight rounded differently from one float division by 159 fails.
TEST(GaussianKernel, IsTheWeightTableDividedBy159) {
    const Tensor k = imaging::gaussian_kernel();
    expect_extents(k, 5, 5);
    EXPECT_EQ(k(0, 0), 2.0f / 159.0f);
    EXPECT_EQ(k(2, 2), 15.0f / 159.0f);
    EXPECT_EQ(k(1, 2), 12.0f / 159.0f);
    EXPECT_EQ(k(4, 3), 4.0f / 159.0f);
}

// Each pass takes 4 off both extents: 9x12 becomes 5x8, then 1x4, which the third pass cannot
// take. Its line is expected all the same, so a pass prints before it convolves.
TEST(GaussianBlur, ThePassThatMeetsTooFewRowsFailsAfterItsLine) {
    const Captured run = run_capturing([] { imaging::gaussian_blur(Tensor(9, 12), 3); });
    EXPECT_EQ(run.message, "conv: image 1x4 is too small for kernel 5x5");
    EXPECT_EQ(run.printed, "gaussian_blur\ngaussian_blur\ngaussian_blur\n");
}

// Two passes are asked for but one line is expected: the first pass prints, then fails on the
// rank.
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
    // The copy has its own elements, so changing the result cannot change the input.
    EXPECT_NE(result.data, input.data);
}

// The rolling strip against the plain sums, over widths around the vector width and band height.
class BlurAgainstConv : public testing::TestWithParam<std::tuple<int, int, bool>> {};

// The seed comes from the size, which gives each size its own image and the same one on every run.
TEST_P(BlurAgainstConv, SameBits) {
    const auto [rows, cols, awkward] = GetParam();
    const Tensor input = noisy(rows, cols, static_cast<unsigned>(rows * 1000 + cols), awkward);
    Tensor fast;
    stdout_of([&] { fast = imaging::gaussian_blur(input, 1); });
    expect_same_bits(fast, reference::gaussian_blur(input, 1));
}

// Results are 4 smaller each way. The widths become 1, 7, 8, 9, 15, 16, 17 and 33, on and around
// multiples of 8; the heights include 1, 64 and 65.
INSTANTIATE_TEST_SUITE_P(Sizes, BlurAgainstConv,
                         testing::Combine(testing::Values(5, 6, 13, 68, 69, 140),
                                          testing::Values(5, 11, 12, 13, 19, 20, 21, 37),
                                          testing::Bool()));

// The stage has to report bad input in conv's own words. A 1x5 image would leave 1 - 3 + 1 = -1
// rows.
TEST(Sobel, RefusesOtherRanksAndTooSmallImages) {
    const int dims1[] = {9};
    const int dims3[] = {3, 3, 3};
    EXPECT_EQ(message_of([&] { imaging::sobel_operator(Tensor(1, dims1)); }), "conv: must have rank 2");
    EXPECT_EQ(message_of([&] { imaging::sobel_operator(Tensor(3, dims3)); }), "conv: must have rank 2");
    EXPECT_EQ(message_of([&] { imaging::sobel_operator(Tensor(1, 5)); }),
              "conv: image 1x5 is too small for kernel 3x3");
}

// Looser than a comparison of bits: 0 equals -0, and a NaN matches any other NaN. NaN needs its
// own branch because it never compares equal, even to itself.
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
    expect_same_values(imaging::sobel_operator(input), reference::sobel_operator(input));
}

// One value that is not finite, at every position of small images: wherever it sits, and
// whatever weights it meets, the result is that of the full sums.
class SobelOneNonFinite : public testing::TestWithParam<std::tuple<int, int, float>> {};

// Zero times infinity is NaN, so a shortcut that skips the terms with weight zero would differ
// from the full sums here. The image is made afresh for each position, so the special value never
// stays behind from the one before.
TEST_P(SobelOneNonFinite, AtEveryPosition) {
    const auto [rows, cols, special] = GetParam();
    for (int p = 0; p < rows * cols; ++p) {
        Tensor input = noisy(rows, cols, static_cast<unsigned>(p), false);
        input.data[p] = special;
        SCOPED_TRACE("position " + std::to_string(p));
        expect_same_values(imaging::sobel_operator(input), reference::sobel_operator(input));
    }
}

// A 3x3 image has a single result, so there the special value meets each kernel weight in turn,
// the centre included.
INSTANTIATE_TEST_SUITE_P(Sizes, SobelOneNonFinite,
                         testing::Combine(testing::Values(3, 4, 5), testing::Values(3, 4, 11),
                                          testing::Values(std::numeric_limits<float>::infinity(),
                                                          -std::numeric_limits<float>::infinity(),
                                                          std::numeric_limits<float>::quiet_NaN())));

// Results are 2 smaller each way, so the widths become 1, 7, 8, 9 and 31, on and around one group
// of eight.
INSTANTIATE_TEST_SUITE_P(Sizes, SobelAgainstConv,
                         testing::Combine(testing::Values(3, 4, 17), testing::Values(3, 9, 10, 11, 33),
                                          testing::Bool()));

// 45 is not a multiple of 4, 8 or 16, so a row worked in groups of those sizes has columns left
// over at its end.
TEST(NonMaxSuppression, WideRowsMatchTheRuleEverywhere) {
    const Tensor input = noisy(7, 45, 3, true);
    expect_same_bits(imaging::non_max_suppression(input), reference::non_max_suppression(input));
}

// Ranks 3 and 0 lie on either side of the required 2. The text is the one Tensor's own element
// access throws, unlike the conv-based stages, which name conv.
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

const float nan_value = std::numeric_limits<float>::quiet_NaN();

struct ThresholdCase {
    float pixel, low, high, double_expected, hysterisis_expected;
};

class OnePixel : public testing::TestWithParam<ThresholdCase> {};

// A single pixel has no neighbours, so a weak one is marked 50 by double_threshold but turned to 0
// by hysterisis, having no strong pixel to join.
TEST_P(OnePixel, BothOperations) {
    const ThresholdCase& c = GetParam();
    const Tensor input = image(1, 1, {c.pixel});
    EXPECT_EQ(imaging::double_threshold(input, c.low, c.high).data[0], c.double_expected);
    EXPECT_EQ(imaging::hysterisis(input, c.low, c.high).data[0], c.hysterisis_expected);
}

// Both limits are inclusive: 100 against a high of 100 gives 255, and 5 against a low of 5 gives
// 50. NaN fails every comparison, so a NaN pixel ends at 0, while a NaN high is never reached and
// leaves the low test to decide.
INSTANTIATE_TEST_SUITE_P(Table, OnePixel,
                         testing::Values(ThresholdCase{100, 50, 100, 255, 255},
                                         ThresholdCase{75, 50, 100, 50, 0},
                                         ThresholdCase{49, 50, 100, 0, 0},
                                         ThresholdCase{nan_value, 0, 0, 0, 0},
                                         ThresholdCase{7, 9, 5, 255, 255},   // high is tested first
                                         ThresholdCase{0, -1, 1, 50, 0},
                                         ThresholdCase{5, 5, nan_value, 50, 0}));

// A search that called itself for each pixel would nest about two million calls deep here and
// could exhaust the stack.
TEST(Hysterisis, APhotographSizedRegionNeedsNoRecursion) {
    // One weak serpentine path 2 million pixels long, reached from a strong pixel at one end.
    const int rows = 2000, cols = 2000;
    Tensor input(rows, cols);
    for (int i = 0; i < rows; i += 2)
        for (int j = 0; j < cols; ++j) input(i, j) = 60.0f;
    // Each odd row holds one pixel joining the full rows above and below, at alternating ends: row
    // 1 at the last column, row 3 at column 0. The path therefore has to cross every full row from
    // end to end.
    for (int i = 1; i < rows; i += 2) input(i, (i / 2) % 2 == 0 ? cols - 1 : 0) = 60.0f;
    // The one pixel at or above the high limit of 100; the 60s lie between the limits and survive
    // only through it.
    input(0, 0) = 200.0f;
    const Tensor result = imaging::hysterisis(input, 50, 100);
    // The path enters row 1998 at its last column and crosses to column 0, so these two checks
    // show that it was followed to the far end.
    EXPECT_EQ(result(rows - 2, cols - 1), 255.0f);
    EXPECT_EQ(result(rows - 2, 0), 255.0f);
    // A gap pixel touching the path stays 0, because its value is below the low limit.
    EXPECT_EQ(result(1, 1), 0.0f);
}
