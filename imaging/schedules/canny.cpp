// The one entry of the whole detector: the settings checked once, then the route: the fused
// schedule, or stage by stage where a magnitude is not finite and only that route defines the
// result.
#include "imaging/schedules/canny.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/detector_rules.hpp"
#include "imaging/schedules/borders.hpp"
#include "imaging/schedules/fused.hpp"

namespace imaging {

using Tensor = tensor::Tensor<float>;

namespace {

// Throws before either route takes memory, with the tests ordered so that rules::smallest_side is
// asked only with a blur of at least 1.
void validate(int rows, int cols, const CannySettings& s, fused::Output output) {
    // Written as the negation of what is allowed, so that a NaN threshold, for which each
    // comparison is false, is refused too. The suppressed stage reads no thresholds, so any are
    // let through.
    if (output != fused::Output::suppressed && !(0.0f <= s.low && s.low <= s.high))
        throw std::invalid_argument("canny: thresholds must satisfy 0 <= low <= high");
    if (s.blur < 1) throw std::invalid_argument("canny: blur must be >= 1");
    if (s.threads < 1) throw std::invalid_argument("canny: threads must be >= 1");
    // A mirrored border needs one pixel a side, which reflect_101 repeats; a side of 0 is still
    // refused, as its loop would find no index to settle on.
    const int smallest = s.border == Border::none ? rules::smallest_side(s.blur) : 1;
    if (rows < smallest || cols < smallest)
        throw std::invalid_argument("canny: a " + rules::size_text(rows, cols) + " image is too small for blur=" +
                                    std::to_string(s.blur) + ": each side needs at least " +
                                    std::to_string(smallest) + " pixels");
}

// A float copy of gray levels, for the stage-by-stage route.
template <typename Pixel>
Tensor to_tensor(GrayImage<Pixel> image) {
    // Left uninitialized because the loop writes each element: the input's rows may lie `stride`
    // apart, the copy's are packed `cols` apart.
    Tensor copy(image.rows, image.cols, tensor::uninitialized);
    for (int r = 0; r < image.rows; ++r)
        std::transform(image.data + r * image.stride, image.data + r * image.stride + image.cols,
                       copy.data + std::ptrdiff_t{r} * image.cols, [](Pixel v) { return static_cast<float>(v); });
    return copy;
}

// `map` less its outer ring.
Tensor inside_ring(const Tensor& map) {
    // A map of 6 x 5 gives 4 x 3, whose first value is the map's element 1 * 5 + 1 = 6.
    const int rows = map.dims[0] - 2, cols = map.dims[1] - 2;
    Tensor result(rows, cols, tensor::uninitialized);
    for (int i = 0; i < rows; ++i)
        std::copy_n(map.data + std::ptrdiff_t{i + 1} * map.dims[1] + 1, cols, result.data + std::ptrdiff_t{i} * cols);
    return result;
}

// `valid` inside a frame of zeros `margin` pixels wide, rows x cols in all.
Tensor framed(const Tensor& valid, int rows, int cols, int margin) {
    // Built without the uninitialized tag, since the loop writes the inner rows only and the frame
    // keeps the zeros it starts with. With cols = 10 and margin = 2, the first valid pixel lands
    // at 2 * 10 + 2 = 22.
    Tensor result(rows, cols);
    for (int i = 0; i < valid.dims[0]; ++i)
        std::copy_n(valid.data + std::ptrdiff_t{i} * valid.dims[1], valid.dims[1],
                    result.data + (std::ptrdiff_t{i} + margin) * cols + margin);
    return result;
}

// `map`, 255 on edges, in bytes `on` on edges.
ByteMap to_bytes(const Tensor& map, std::uint8_t on) {
    ByteMap bytes{schedules::ReusedMemory(static_cast<std::size_t>(map.length())), map.dims[0], map.dims[1]};
    std::transform(map.data, map.data + map.length(), bytes.data(),
                   [on](float v) { return v != 0.0f ? on : std::uint8_t{0}; });
    return bytes;
}

// The stage-by-stage result, where the fused route does not define one.
template <typename Pixel>
fused::Result by_stages(GrayImage<Pixel> image, const CannySettings& settings, fused::Output output, std::uint8_t on) {
    Tensor valid = output == fused::Output::suppressed ? suppressed_by_stages(to_tensor(image), settings)
                                                       : canny_by_stages(to_tensor(image), settings);
    // The stages return the bare valid map, so the shape that the fused route writes directly is
    // made here afterwards.
    if (settings.without_ring) valid = inside_ring(valid);
    else if (settings.framed) valid = framed(valid, image.rows, image.cols, rules::margin(settings.blur));
    fused::Result result;
    if (output == fused::Output::edge_bytes)
        result.bytes = to_bytes(valid, on);
    else
        result.values = std::move(valid);
    return result;
}

template <typename Pixel>
fused::Result detect(GrayImage<Pixel> image, const CannySettings& settings, fused::Output output, std::uint8_t on) {
    // Checked against the caller's own border, before it is replaced by Border::none below, which
    // would refuse small pictures that mirroring can serve.
    validate(image.rows, image.cols, settings, output);
    if (settings.border == Border::reflect101) {
        // Mirroring becomes a borderless run on a larger picture. The halo is one pixel more than
        // rules::margin(blur): with margin m, 100 columns grow to 100 + 2(m + 1), the blur and
        // gradient leave 102, and dropping the ring gives 100 again.
        CannySettings inside = settings;
        inside.border = Border::none;
        inside.framed = false;
        inside.without_ring = true;
        const int halo = rules::tile_halo(settings.blur);
        // The fused route takes the picture as it is and the halo as a number; only the fallback
        // pays for an extended copy.
        if (std::optional<fused::Result> result = fused::run(image, halo, inside, output, on))
            return std::move(*result);
        // Owns the pixels that the extended image points to, so it must live until by_stages
        // returns.
        std::vector<Pixel> storage;
        return by_stages(schedules::extended(image, halo, storage), inside, output, on);
    }
    if (std::optional<fused::Result> result = fused::run(image, 0, settings, output, on)) return std::move(*result);
    return by_stages(image, settings, output, on);
}

}  // namespace

template <typename Pixel>
Tensor canny(GrayImage<Pixel> image, const CannySettings& settings) {
    return detect(image, settings, fused::Output::edges, 255).values;
}

template <typename Pixel>
ByteMap canny_bytes(GrayImage<Pixel> image, const CannySettings& settings, std::uint8_t on) {
    return std::move(detect(image, settings, fused::Output::edge_bytes, on).bytes);
}

template <typename Pixel>
Tensor suppressed_gradient(GrayImage<Pixel> image, const CannySettings& settings) {
    return detect(image, settings, fused::Output::suppressed, 0).values;
}

// The templates are defined in this file, so callers can link only to the pixel types instantiated
// here; another type needs a line here and its own instantiation of fused::run.
#define QUORVALE_DETECTOR_OF(Pixel)                                                     \
    template Tensor canny(GrayImage<Pixel>, const CannySettings&);                      \
    template ByteMap canny_bytes(GrayImage<Pixel>, const CannySettings&, std::uint8_t); \
    template Tensor suppressed_gradient(GrayImage<Pixel>, const CannySettings&);
QUORVALE_DETECTOR_OF(std::uint8_t)
QUORVALE_DETECTOR_OF(std::uint16_t)
QUORVALE_DETECTOR_OF(float)
#undef QUORVALE_DETECTOR_OF

}  // namespace imaging
