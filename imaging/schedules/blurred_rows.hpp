// The first step of the fused and tiled schedules: gray rows blurred in scratch, a band at once
// or walked down a stripe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "imaging/detector_rules.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/schedules/borders.hpp"
#include "imaging/schedules/canny.hpp"

namespace imaging::schedules {

// Row r of `image` extended by `extend` pixels on each side (reflect_101), as float values.
template <typename Pixel>
void extended_row(const kernels::KernelTable& k, GrayImage<Pixel> image, int r, int extend, float* out) {
    const Pixel* in = image.data + static_cast<std::ptrdiff_t>(reflect_101(r - extend, image.rows)) * image.stride;
    if constexpr (std::is_same_v<Pixel, float>)
        std::copy_n(in, image.cols, out + extend);
    else
        widen(k, in, out + extend, image.cols);
    for (int c = 0; c < extend; ++c) {
        out[c] = static_cast<float>(in[reflect_101(c - extend, image.cols)]);
        out[extend + image.cols + c] = static_cast<float>(in[reflect_101(image.cols + c, image.cols)]);
    }
}

// Float rows are read where they are unless extended; others are widened into a buffer first.
template <typename Pixel>
bool rows_read_in_place(int extend) {
    return std::is_same_v<Pixel, float> && extend == 0;
}

// The buffers of `capacity` floats that blurred_rows takes: one for widened rows unless they are
// read in place, one for a single pass, two for the passes to alternate between.
template <typename Pixel>
std::size_t blurred_buffers(int blur, int extend) {
    return (rows_read_in_place<Pixel>(extend) ? 0 : 1) + (blur > 1 ? 2 : 1);
}

// Rows [first, first + count) of `image`, seen extended by `extend` pixels on each side,
// blurred `blur` times (from its rows [first, first + count + 2 * rules::blur_margin(blur))),
// each 2 * rules::blur_margin(blur) values shorter than the extended rows; returns the first and
// sets `stride`. `scratch` holds blurred_buffers(blur, extend) * capacity floats: rows widened
// into the first, then the passes.
template <typename Pixel>
const float* blurred_rows(const kernels::KernelTable& k, GrayImage<Pixel> image, int first, int count,
                          int blur, const float* weights, float* scratch, std::size_t capacity,
                          std::ptrdiff_t& stride, int extend = 0) {
    int rows = count + 2 * rules::blur_margin(blur);
    int cols = image.cols + 2 * extend;
    const float* in = scratch;
    stride = cols;
    const bool in_place = rows_read_in_place<Pixel>(extend);
    if constexpr (std::is_same_v<Pixel, float>) {
        if (in_place) {
            in = image.data + first * image.stride;
            stride = image.stride;
        }
    }
    if (!in_place)
        for (int r = 0; r < rows; ++r) extended_row(k, image, first + r, extend, scratch + std::ptrdiff_t{r} * cols);
    float* ping = in_place ? scratch : scratch + capacity;
    float* pong = ping + capacity;
    for (int pass = 0; pass < blur; ++pass) {
        k.blur_rows(in, stride, ping, cols - 4, rows - 4, cols - 4, weights);
        rows -= 4;
        cols -= 4;
        in = ping;
        stride = cols;
        std::swap(ping, pong);
    }
    return in;
}

// Blurred rows of a stripe walked down a chunk of input rows at a time, each input row widened
// and blurred once: each pass resumes where it stopped. Row b of the result is blurred from input
// rows b .. b + 4 * blur of `image` seen extended by `extend` pixels on each side; the last
// chunk + 2 rows blurred can be read. Works in the scratch_floats() floats it is given.
template <typename Pixel>
class BlurredRowWalk {
public:
    static std::size_t scratch_floats(int image_cols, int blur, int extend, int chunk) {
        const std::size_t cols = static_cast<std::size_t>(image_cols) + 2 * static_cast<std::size_t>(extend);
        const std::size_t rows = (rows_read_in_place<Pixel>(extend) ? 0 : 1) + std::min(blur - 1, 2);
        return (rows * static_cast<std::size_t>(chunk) + static_cast<std::size_t>(chunk) + 2) * cols +
               static_cast<std::size_t>(blur) * kernels::blur_state_floats(static_cast<int>(cols));
    }

    // Blurred rows [first, first + count) to come.
    BlurredRowWalk(const kernels::KernelTable& k, GrayImage<Pixel> image, int extend, int blur, const float* weights,
                   int chunk, float* scratch, int first, int count)
        : k_(k), image_(image), extend_(extend), blur_(blur), weights_(weights), chunk_(chunk),
          cols_(image.cols + 2 * extend), first_(first), inputs_left_(count + 4 * blur) {
        const std::size_t cols = static_cast<std::size_t>(cols_);
        float* at = scratch;
        if (!rows_read_in_place<Pixel>(extend)) {
            widened_ = at;
            at += static_cast<std::size_t>(chunk) * cols;
        }
        for (int b = 0; b < std::min(blur - 1, 2); ++b) {
            between_[b] = at;
            at += static_cast<std::size_t>(chunk) * cols;
        }
        ring_ = at;
        at += (static_cast<std::size_t>(chunk) + 2) * cols;
        state_ = at;
    }

    // Takes the next chunk of input rows (fewer at the end) through the passes.
    void next() {
        const int rows = std::min(chunk_, inputs_left_);
        if (rows <= 0) return;
        const float* in = widened_;
        std::ptrdiff_t stride = cols_;
        const int input = first_ + taken_[0];
        if constexpr (std::is_same_v<Pixel, float>) {
            if (!widened_) {
                in = image_.data + std::ptrdiff_t{input} * image_.stride;
                stride = image_.stride;
            }
        }
        if (widened_)
            for (int r = 0; r < rows; ++r)
                extended_row(k_, image_, input + r, extend_, widened_ + std::ptrdiff_t{r} * cols_);
        inputs_left_ -= rows;
        int in_rows = rows;
        for (int pass = 0; pass < blur_; ++pass) {
            const bool last = pass == blur_ - 1;
            const int made = std::max(0, in_rows - std::max(0, 4 - taken_[pass]));
            if (last)
                to_ring(in, stride, in_rows, made);
            else
                blur(pass, in, stride, in_rows, between_[pass % 2]);
            in = between_[pass % 2];
            stride = cols_;
            in_rows = made;
        }
    }

    // The first row not blurred yet.
    int end() const { return first_ + blurred_; }

    const float* row(int b) const { return ring_ + std::ptrdiff_t{(b - first_) % ring_rows()} * cols_; }

private:
    int ring_rows() const { return chunk_ + 2; }

    void blur(int pass, const float* in, std::ptrdiff_t stride, int rows, float* out) {
        k_.blur_walk(in, stride, rows, taken_[pass], state_ + static_cast<std::size_t>(pass) * state_floats(), out,
                     cols_, cols_ - 4 * (pass + 1), weights_);
        taken_[pass] += rows;
    }

    // The last pass, its `made` rows into the ring: in two pieces where they wrap around it, which
    // only the rows after the pass's first output can.
    void to_ring(const float* in, std::ptrdiff_t stride, int rows, int made) {
        const int pass = blur_ - 1, at = blurred_ % ring_rows();
        const int first_piece = made > ring_rows() - at ? ring_rows() - at : rows;
        blur(pass, in, stride, first_piece, ring_ + std::ptrdiff_t{at} * cols_);
        if (first_piece < rows) blur(pass, in + first_piece * stride, stride, rows - first_piece, ring_);
        blurred_ += made;
    }

    std::size_t state_floats() const { return kernels::blur_state_floats(cols_); }

    const kernels::KernelTable& k_;
    GrayImage<Pixel> image_;
    int extend_, blur_;
    const float* weights_;
    int chunk_, cols_, first_, inputs_left_;
    int blurred_ = 0;
    // Input rows each pass has taken so far.
    std::vector<int> taken_ = std::vector<int>(static_cast<std::size_t>(blur_), 0);
    float* widened_ = nullptr;
    float* between_[2] = {nullptr, nullptr};
    float* ring_;
    float* state_;
};

}  // namespace imaging::schedules
