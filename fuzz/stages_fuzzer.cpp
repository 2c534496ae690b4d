// Fuzzes every edge-detection stage on small images of arbitrary values (NaN, infinities, huge,
// negative) against the plain reference versions of tests/cpp/reference.hpp.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "imaging/convolution.hpp"
#include "imaging/gaussian_blur.hpp"
#include "imaging/non_max_suppression.hpp"
#include "imaging/sobel.hpp"
#include "imaging/thresholds.hpp"
#include "tests/cpp/reference.hpp"

using Tensor = tensor::Tensor<float>;

namespace {

using fuzz::check;

// The shape is settled before any value, because the loop below indexes result by the length of
// expected.
void check_same(const Tensor& result, const Tensor& expected, const char* what) {
    // Rank comes first in the chain, so dims[1] is read only from a result that has two extents.
    check(result.rank == 2 && result.dims[0] == expected.dims[0] && result.dims[1] == expected.dims[1], what);
    for (int p = 0; p < expected.length(); ++p) check(reference::same_bits(result.data[p], expected.data[p]), what);
}

template <typename Stage>
void expect_error(Stage stage, const char* message) {
    try {
        stage();
        // check aborts instead of throwing, so the handler below cannot swallow this failure.
        check(false, "a stage accepted an input it must refuse");
    } catch (const std::runtime_error& e) {
        // The exact text matters: a stage that throws the right type for another reason still
        // fails.
        if (std::string(e.what()) != message) {
            std::fprintf(stderr, "got \"%s\", expected \"%s\"\n", e.what(), message);
            std::abort();
        }
    }
}

void check_wrong_ranks(fuzz::Input& in) {
    // Rank 2 is left out because it is the one these stages take. The extents are at least 1, so
    // the rank is the only thing wrong with the tensor.
    const int ranks[3] = {0, 1, 3};
    const int dims[3] = {in.in_range(1, 3), in.in_range(1, 3), in.in_range(1, 3)};
    const Tensor wrong(ranks[in.in_range(0, 2)], dims);
    const char* index_message = "Error: incorrect number of indexes";
    expect_error([&] { imaging::gaussian_blur(wrong, 1); }, "conv: must have rank 2");
    expect_error([&] { imaging::sobel_operator(wrong); }, "conv: must have rank 2");
    expect_error([&] { imaging::non_max_suppression(wrong); }, index_message);
    expect_error([&] { imaging::double_threshold(wrong, 1, 2); }, index_message);
    expect_error([&] { imaging::hysterisis(wrong, 1, 2); }, index_message);
}

// A stage refuses what would leave it a negative extent; otherwise it gives the reference's result.
template <typename Stage, typename Reference>
void check_stage(bool fits, Stage stage, Reference expected, const char* what) {
    // Any runtime_error counts as a refusal here, whatever its text; only returning normally is a
    // failure.
    if (!fits) {
        try {
            stage();
            check(false, (std::string(what) + " made a negative extent").c_str());
        } catch (const std::runtime_error&) {
        }
        return;
    }
    check_same(stage(), expected(), what);
}

// conv with any kernel of up to 6x6 arbitrary weights.
void check_conv(const Tensor& image, fuzz::Input& in) {
    // Even and oblong kernels are included, not just odd squares.
    const int kh = in.in_range(1, 6), kw = in.in_range(1, 6);
    std::vector<float> values(static_cast<std::size_t>(kh * kw));
    for (float& v : values) v = in.any_float();
    const Tensor kernel = reference::kernel_of(kh, kw, values.data());
    // A result has rows - kh + 1 rows, and zero is still allowed: with kh = 6, 5 image rows give
    // an empty result, while 4 would give -1 and must be refused. Columns follow the same rule.
    check_stage(image.dims[0] >= kh - 1 && image.dims[1] >= kw - 1, [&] { return imaging::conv(image, kernel); },
                [&] { return reference::conv(image, kernel); }, "conv");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // With no buffer the stream goes into a failed state and drops what is written to it. Messages
    // from check go to stderr and still appear.
    std::cout.rdbuf(nullptr);  // the blur's progress lines
    return 0;
}

// The order of the reads defines what an input means, so moving or adding one changes how saved
// inputs replay. The kernel and the wrong-rank tensor are read last, and only when their stage
// bits are set.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t stages = in.take<std::uint8_t>();
    // Tall enough for two bands of the blur (128 output rows each), wide enough for its strips.
    const int rows = in.in_range(0, 160), cols = in.in_range(0, 48);
    // Eight shared values let one byte choose a pixel, so equal neighbours and repeated NaNs are
    // common, and a short input still fills a large image.
    float palette[8];
    for (float& v : palette) v = in.any_float();
    const int times = in.in_range(1, 3);
    // Nothing orders the two thresholds: low may exceed high, and either may be NaN.
    const float low = in.any_float(), high = in.any_float();

    Tensor image(rows, cols);
    // Once the bytes run out each pixel takes palette[0].
    for (int p = 0; p < image.length(); ++p) image.data[p] = palette[in.take<std::uint8_t>() % 8];
    const Tensor before(image);

    if (stages & 1u) check_conv(image, in);
    // Each pass costs 4 rows and 4 columns: times = 3 needs 12 of each, and exactly 12 leaves an
    // empty extent.
    if (stages & 2u)
        check_stage(rows >= 4 * times && cols >= 4 * times, [&] { return imaging::gaussian_blur(image, times); },
                    [&] { return reference::gaussian_blur(image, times); }, "gaussian_blur");
    if (stages & 4u)
        check_stage(rows >= 2 && cols >= 2, [&] { return imaging::sobel_operator(image); },
                    [&] { return reference::sobel_operator(image); }, "sobel_operator");
    // This stage and the two threshold stages have no size condition, so they must accept even a 0
    // x 0 image.
    if (stages & 8u) check_same(imaging::non_max_suppression(image), reference::non_max_suppression(image), "nms");
    if (stages & 16u)
        check_same(imaging::double_threshold(image, low, high),
                   reference::double_threshold(image, low, high), "double_threshold");
    if (stages & 32u)
        check_same(imaging::hysterisis(image, low, high), reference::hysterisis(image, low, high),
                   "hysterisis");
    if (stages & 64u) check_wrong_ranks(in);
    // The stages share one image, so a write by one would also spoil the input of those after it.
    for (int p = 0; p < image.length(); ++p)
        check(reference::same_bits(image.data[p], before.data[p]), "input changed");
    return 0;
}
