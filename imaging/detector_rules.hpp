// The detector's geometry and the rules that every schedule follows, written once: what each blur
// level costs at the sides, the scale of the gradient, when the row kernels are exact, how tall
// a stripe of rows is.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "imaging/kernels/kernel_table.hpp"

namespace imaging::rules {

// Pixels lost on each side: 2 per pass of the 5x5 blur kernel, then 1 for the 3x3 Sobel kernels.
constexpr int blur_margin(int blur) { return 2 * blur; }
constexpr int margin(int blur) { return blur_margin(blur) + 1; }

// The smallest side of a picture the detector takes: one pixel of edge map.
constexpr int smallest_side(int blur) { return 2 * margin(blur) + 1; }

// What a tile of the edge map (or the whole map, with the picture's border extended) reads
// around itself: the margin, and the ring of magnitudes that suppression compares its border
// pixels with.
constexpr int tile_halo(int blur) { return margin(blur) + 1; }

// The factor that brings the largest magnitude to 255. A gradient that is 0 everywhere keeps its
// zeros instead of becoming 0 * infinity.
inline float scale_factor(float largest) { return largest == 0.0f ? 0.0f : 255.0f / largest; }

// The thresholds hysteresis applies to the gradient scaled by scale_factor(largest), where
// `largest` is the largest magnitude. Given ones are kept at or below the largest scaled
// magnitude, so that high = 255 keeps the strongest edges whatever the rounding of
// 255 / largest * largest. Unscaled ones (chosen from the picture) are scaled as the magnitudes
// are, and may then lie above 255: no edge stands above the noise. Where the gradient is 0
// everywhere they are 255, and a chosen high of 0 (a picture without noise or contrast) keeps
// the strongest edges.
struct Thresholds {
    float low, high;
};

inline Thresholds applied_thresholds(float low, float high, float largest, bool unscaled) {
    const float factor = scale_factor(largest);
    const float top = largest * factor;
    if (unscaled) {
        if (!(top > 0.0f)) return {255.0f, 255.0f};
        if (!(high > 0.0f)) return {top, top};
        return {low * factor, high * factor};
    }
    if (top > 0.0f && high > top) high = top;  // with no gradient (or a NaN one) as they are
    if (low > high) low = high;
    return {low, high};
}

// Whether the row kernels' magnitudes are the literal conv sums. They are while every magnitude
// is finite: a pixel that is not finite enters, with a nonzero weight, the window of some output
// that then comes out infinite or NaN; only the centre of a lone 3x3 window (a 1x1 map) escapes.
inline bool fast_route_exact(kernels::Largest largest, int rows, int cols) {
    return !largest.has_nan && largest.value != INFINITY && !(rows == 1 && cols == 1);
}

// Row i of a suppressed map of rows x cols pixels is all zeros: its first and last rows, and every
// row of a map thinner than 3 pixels (the row kernels zero the two ends of the others).
constexpr bool suppressed_to_zero(int i, int rows, int cols) {
    return rows <= 2 || cols <= 2 || i == 0 || i == rows - 1;
}

// The magnitudes of a stripe of suppression and linking fill about this much of a core's cache.
constexpr std::ptrdiff_t link_stripe_bytes = std::ptrdiff_t{1} << 19;

// The rows a stripe of gradients computes beyond its own: those the Sobel operator and the blur
// passes read.
constexpr int stripe_halo_rows(int blur) { return 2 + 4 * blur; }

// Rows a stripe of gradients is cut to at most: its halo, blurred again, costs at most a
// sixteenth of it (a 16384x16384 picture on 15 cores of a Zen 5 took the same time in stripes of
// 64 to 512 rows).
constexpr int gradient_stripe_rows(int blur) { return 16 * stripe_halo_rows(blur); }

// Threads for a map of `pixels`, of at most `threads`: each takes at least 2^12 pixels, since
// waking a thread costs more than the detector's work on fewer (a 16x16 picture on 15 cores of a
// Zen 5: 86 us on 15 threads, 15 on one).
inline int detector_threads(std::int64_t pixels, int threads) {
    return static_cast<int>(std::clamp<std::int64_t>(pixels >> 12, 1, std::max(threads, 1)));
}

// Edge-map rows per stripe of suppression and linking, for a map `cols` wide.
inline int link_stripe_rows(int cols) {
    const std::ptrdiff_t row_bytes = std::ptrdiff_t{cols} * static_cast<std::ptrdiff_t>(sizeof(float));
    return static_cast<int>(std::clamp<std::ptrdiff_t>(link_stripe_bytes / row_bytes, 16, 1024));
}

// "ROWSxCOLS", as messages give a size.
inline std::string size_text(int rows, int cols) { return std::to_string(rows) + "x" + std::to_string(cols); }

}  // namespace imaging::rules
