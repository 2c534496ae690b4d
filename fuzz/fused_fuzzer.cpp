// Fuzzes the fused detector against the stage-by-stage chain: pictures of gray levels or floats
// in padded rows, thresholds, blur passes, suppression and threads. Both give the same edges
// bit for bit, or the fused detector refuses thresholds outside 0 <= low <= high.
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "fuzz_input.hpp"
#include "imaging/schedules/canny.hpp"
#include "tests/cpp/reference.hpp"

using Tensor = tensor::Tensor<float>;

namespace {

using fuzz::check;
using imaging::CannySettings;
using imaging::Suppression;

// Mostly gray levels with fractions, which keep the fused route; `awkward` adds any float.
float level(fuzz::Input& in, bool awkward) {
    if (awkward && in.take<std::uint8_t>() % 4 == 0) return in.any_float();
    return static_cast<float>(in.take<std::uint8_t>()) + static_cast<float>(in.take<std::uint8_t>()) / 256.0f;
}

template <typename Pixel>
void check_fused(const std::vector<Pixel>& padded, int rows, int cols, int stride, const CannySettings& s) {
    const imaging::GrayImage<Pixel> image{padded.data(), stride, rows, cols};
    const bool valid = 0.0f <= s.low && s.low <= s.high;
    Tensor fused;
    try {
        fused = imaging::canny(image, s);
    } catch (const std::invalid_argument&) {
        check(!valid, "the fused detector refused valid thresholds");
        return;
    }
    check(valid, "the fused detector took thresholds outside 0 <= low <= high");

    Tensor picture(rows, cols, tensor::uninitialized);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) picture.data[r * cols + c] = static_cast<float>(padded[r * stride + c]);
    const Tensor staged = imaging::canny_by_stages(picture, s);
    check(fused.rank == 2 && fused.dims[0] == staged.dims[0] && fused.dims[1] == staged.dims[1], "extents");
    for (int p = 0; p < staged.length(); ++p) check(reference::same_bits(fused.data[p], staged.data[p]), "fused != stages");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t flags = in.take<std::uint8_t>();
    const bool floats = flags & 1u, awkward = flags & 2u, any_thresholds = flags & 4u;
    CannySettings s{};
    s.suppression = flags & 8u ? Suppression::any_direction : Suppression::along_gradient;
    s.blur = in.in_range(1, 3);
    s.threads = in.in_range(1, 4);
    if (any_thresholds) {
        s.low = in.any_float();
        s.high = in.any_float();
    } else {
        s.low = level(in, false);
        s.high = s.low + level(in, false);
    }
    // Tall enough for several row stripes per thread, wide enough for two AVX-512 strips.
    const int smallest = 4 * s.blur + 3;
    const int rows = in.in_range(smallest, 160), cols = in.in_range(smallest, 72);
    const int stride = cols + in.in_range(0, 3);

    // Pixels from a palette, so that there are plateaus and ties; their palette indices come
    // from the input while it lasts, then from a generator that it seeds, so that short inputs
    // still make varied pictures.
    float palette[16];
    for (float& v : palette) v = level(in, awkward);
    std::minstd_rand more(in.take<std::uint32_t>());
    auto pixel = [&] { return palette[(in.remaining() ? in.take<std::uint8_t>() : more()) % 16]; };
    const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(stride);
    if (floats) {
        std::vector<float> padded(count, __builtin_nanf(""));  // the padding must never be read
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) padded[r * stride + c] = pixel();
        check_fused(padded, rows, cols, stride, s);
    } else {
        std::vector<std::uint8_t> padded(count, 0xFF);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const float v = pixel();
                padded[r * stride + c] = v >= 0.0f && v < 256.0f ? static_cast<std::uint8_t>(v) : 0;
            }
        check_fused(padded, rows, cols, stride, s);
    }
    return 0;
}
