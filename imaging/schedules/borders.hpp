// The picture extended beyond its border, for the detector to see up to its edge pixels.
#pragma once

#include <algorithm>
#include <vector>

#include "imaging/schedules/canny.hpp"

namespace imaging::schedules {

// The index that position `p` (which may lie outside 0 .. length - 1) takes by OpenCV's
// BORDER_REFLECT_101: mirrored about the first and last pixels, again as often as it takes; a
// line of one pixel repeats it.
inline int reflect_101(int p, int length) {
    if (length == 1) return 0;
    while (p < 0 || p >= length) p = p < 0 ? -p : 2 * length - 2 - p;
    return p;
}

// `image` with `margin` pixels added on each side by reflect_101, into `storage`.
template <typename Pixel>
GrayImage<Pixel> extended(GrayImage<Pixel> image, int margin, std::vector<Pixel>& storage) {
    const int rows = image.rows + 2 * margin, cols = image.cols + 2 * margin;
    storage.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    std::vector<int> source_col(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) source_col[static_cast<std::size_t>(c)] = reflect_101(c - margin, image.cols);
    for (int r = 0; r < rows; ++r) {
        const Pixel* in = image.data + static_cast<std::ptrdiff_t>(reflect_101(r - margin, image.rows)) * image.stride;
        Pixel* out = storage.data() + static_cast<std::ptrdiff_t>(r) * cols;
        std::copy_n(in, image.cols, out + margin);
        for (int c = 0; c < margin; ++c) {
            out[c] = in[source_col[static_cast<std::size_t>(c)]];
            out[cols - 1 - c] = in[source_col[static_cast<std::size_t>(cols - 1 - c)]];
        }
    }
    return {storage.data(), cols, rows, cols};
}

}  // namespace imaging::schedules
