// Fuzzes the fused detector against the stage-by-stage chain: pictures of 8- or 16-bit levels or
// floats in padded rows, thresholds, blur passes, suppression, threads, the border extended or not,
// the map in floats or in bytes, the magnitudes kept or recomputed. Both give the same edges bit
// for bit, or the fused detector refuses thresholds outside 0 <= low <= high.
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "fuzz_input.hpp"
#include "imaging/detector_rules.hpp"
#include "imaging/schedules/canny.hpp"
#include "tests/cpp/reference.hpp"

using Tensor = tensor::Tensor<float>;

namespace {

using fuzz::check;
using imaging::Border;
using imaging::CannySettings;
using imaging::Suppression;

// Mostly gray levels with fractions, which keep the fused route; `awkward` adds any float.
float level(fuzz::Input& in, bool awkward) {
    if (awkward && in.take<std::uint8_t>() % 4 == 0) return in.any_float();
    return static_cast<float>(in.take<std::uint8_t>()) + static_cast<float>(in.take<std::uint8_t>()) / 256.0f;
}

// Position p of a line of `length` pixels mirrored about its end pixels, with a period of
// 2 * length - 2; a line of one pixel repeats it.
int mirrored(int p, int length) {
    if (length == 1) return 0;
    const int period = 2 * length - 2;
    p = (p < 0 ? -p : p) % period;
    return p < length ? p : period - p;
}

template <typename Pixel>
void check_fused(const std::vector<Pixel>& padded, int rows, int cols, int stride, const CannySettings& s,
                 bool bytes) {
    const imaging::GrayImage<Pixel> image{padded.data(), stride, rows, cols};
    const bool valid = 0.0f <= s.low && s.low <= s.high;
    Tensor fused;
    try {
        if (bytes) {
            // 1 on edges, as bool maps have it; compared as values 0 and 255 below.
            const imaging::ByteMap map = imaging::canny_bytes(image, s, 1);
            fused = Tensor(map.rows, map.cols, tensor::uninitialized);
            for (int i = 0; i < fused.length(); ++i) {
                check(map.data()[i] <= 1, "a byte that is neither 0 nor 1");
                fused.data[i] = map.data()[i] ? 255.0f : 0.0f;
            }
        } else {
            fused = imaging::canny(image, s);
        }
    } catch (const std::invalid_argument&) {
        check(!valid, "the fused detector refused valid thresholds");
        return;
    }
    check(valid, "the fused detector took thresholds outside 0 <= low <= high");

    // The stage chain on the picture, or on the picture mirrored beyond its border (its map then
    // less the outer ring).
    const int halo = s.border == Border::reflect101 ? imaging::rules::tile_halo(s.blur) : 0;
    const int wide_rows = rows + 2 * halo, wide_cols = cols + 2 * halo;
    Tensor picture(wide_rows, wide_cols, tensor::uninitialized);
    for (int r = 0; r < wide_rows; ++r)
        for (int c = 0; c < wide_cols; ++c)
            picture.data[r * wide_cols + c] =
                static_cast<float>(padded[mirrored(r - halo, rows) * stride + mirrored(c - halo, cols)]);
    CannySettings chain = s;
    chain.border = Border::none;
    const Tensor staged = imaging::canny_by_stages(picture, chain);
    const int ring = halo ? 1 : 0;
    check(fused.rank == 2 && fused.dims[0] == staged.dims[0] - 2 * ring && fused.dims[1] == staged.dims[1] - 2 * ring,
          "extents");
    for (int r = 0; r < fused.dims[0]; ++r)
        for (int c = 0; c < fused.dims[1]; ++c)
            check(reference::same_bits(fused.data[r * fused.dims[1] + c], staged.data[(r + ring) * staged.dims[1] + c + ring]),
                  "fused != stages");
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
    // Tall enough for several row stripes per thread, wide enough for two AVX-512 strips; with the
    // border extended, any picture.
    if (flags & 16u) s.border = Border::reflect101;
    const bool bytes = flags & 32u;
    if (flags & 64u) s.magnitudes = imaging::Magnitudes::recomputed;
    const int smallest = s.border == Border::none ? 4 * s.blur + 3 : 1;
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
        check_fused(padded, rows, cols, stride, s, bytes);
    } else if (flags & 128u) {
        // 16-bit levels: the level and its fraction of 256, as one integer.
        std::vector<std::uint16_t> padded(count, 0xFFFF);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const float v = pixel();
                padded[r * stride + c] = v >= 0.0f && v < 256.0f ? static_cast<std::uint16_t>(v * 256.0f) : 0;
            }
        check_fused(padded, rows, cols, stride, s, bytes);
    } else {
        std::vector<std::uint8_t> padded(count, 0xFF);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const float v = pixel();
                padded[r * stride + c] = v >= 0.0f && v < 256.0f ? static_cast<std::uint8_t>(v) : 0;
            }
        check_fused(padded, rows, cols, stride, s, bytes);
    }
    return 0;
}
