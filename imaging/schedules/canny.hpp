// The whole edge detector in one call (canny.cpp): validated once, then run as fused row stripes
// on a pool of threads (fused.cpp), or stage by stage where only that route defines the result
// (staged.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "imaging/schedules/reused_memory.hpp"
#include "tensor/tensor.hpp"

namespace imaging {

enum class Suppression {
    any_direction,   // a pixel stays when it is a maximum along any of the four directions
    along_gradient,  // ... along its gradient's direction only (thin edges)
};

// What lies beyond the picture's border for the detector.
enum class Border {
    none,        // nothing: the edge map is the picture less rules::margin(blur) on each side
    reflect101,  // the picture mirrored about its edge pixels (OpenCV's BORDER_REFLECT_101): the
                 // edge map covers the whole picture
};

// Where the fused detector's gradient magnitudes live between its two passes.
enum class Magnitudes {
    by_size,     // kept while they fit in the scratch memory that calls reuse and few threads
                 // share the memory, else recomputed
    kept,        // in memory: one blur of each row
    recomputed,  // computed again in the second pass: memory that does not grow with the picture
};

struct CannySettings {
    float low;
    float high;
    int blur;  // passes of the 5x5 Gaussian kernel
    Suppression suppression;
    int threads;
    bool framed = false;  // with Border::none, the map at the input's size, in a zero frame
    Border border = Border::none;
    bool unscaled = false;  // low and high in the units of the unscaled magnitude, not of 0..255
    // The map less its outer ring, whose suppressed values are 0: what a picture extended by
    // rules::tile_halo(blur) gives at the picture's size (Border::reflect101 sets it).
    bool without_ring = false;
    // Where to tell the largest unscaled magnitude, from which rules::applied_thresholds and the
    // scale follow, if asked.
    float* largest = nullptr;
    Magnitudes magnitudes = Magnitudes::by_size;
};

// Rows of gray levels, `stride` elements apart.
template <typename Pixel>
struct GrayImage {
    const Pixel* data;
    std::ptrdiff_t stride;
    int rows;
    int cols;
};

// The edge map, 255 on edges and 0 elsewhere, 2 * rules::margin(blur) smaller than the image
// (with Border::reflect101: the image's size, computed on the image extended): the same, bit for
// bit, as hysterisis(suppression(sobel_operator(gaussian_blur(image, blur))), low, high) with the
// thresholds of rules::applied_thresholds, whatever the number of threads. Throws
// std::invalid_argument for thresholds outside 0 <= low <= high, blur < 1, threads < 1, or (with
// Border::none) an image smaller than rules::smallest_side(blur) pixels on a side.
// Pixel: std::uint8_t, std::uint16_t or float.
template <typename Pixel>
tensor::Tensor<float> canny(GrayImage<Pixel> image, const CannySettings& settings);

// An edge map of one byte per pixel, `on` on edges and 0 elsewhere, row after row. Its memory is
// kept for the next map when it goes.
struct ByteMap {
    schedules::ReusedMemory memory;
    int rows = 0;
    int cols = 0;
    std::uint8_t* data() const { return memory.data(); }
};

// canny's map in bytes, `on` where canny gives 255.
template <typename Pixel>
ByteMap canny_bytes(GrayImage<Pixel> image, const CannySettings& settings, std::uint8_t on);

// The suppressed gradient, the stage that the thresholds classify: the same, bit for bit, as
// the suppression of sobel_operator(gaussian_blur(image, blur)). The thresholds are not used.
template <typename Pixel>
tensor::Tensor<float> suppressed_gradient(GrayImage<Pixel> image, const CannySettings& settings);

// The same two, one whole-image stage after another, without progress lines.
tensor::Tensor<float> canny_by_stages(const tensor::Tensor<float>& image, const CannySettings& settings);
tensor::Tensor<float> suppressed_by_stages(const tensor::Tensor<float>& image, const CannySettings& settings);

// Non-maximum suppression along the gradient of `blurred`, of its Sobel result `gradient`.
tensor::Tensor<float> suppress_along_gradient(const tensor::Tensor<float>& gradient,
                                              const tensor::Tensor<float>& blurred);

}  // namespace imaging
