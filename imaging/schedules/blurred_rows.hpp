// The first step of the fused and tiled schedules: gray rows blurred in scratch, walked down a
// stripe a few rows at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>

#include "imaging/detector_rules.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/kernels/weights.hpp"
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

// Blurred rows walked down a stripe a chunk of input rows at a time, each input row widened and
// blurred once: each pass resumes where it stopped, its unfinished sums kept. Row b is blurred
// from input rows b .. b + 4 * blur of `image` seen extended by `extend` pixels on each side.
// Works in the scratch_floats() floats it is given: about 3 * `chunk` rows.
template <typename Pixel>
class BlurredRowWalk {
public:
    // Input rows blurred at a time where many threads walk at once: each resumed walk of the
    // kernel costs a little (a 3840-column band on one core of a Zen 5: 4 rows 0.40 ns a blurred
    // value, 8 rows 0.37, 16 rows 0.33, the whole band at once 0.33), and the threads' rows should
    // stay few (on 15 threads a 3840x2160 picture takes 0.8 bytes a pixel beside its edge map at
    // 8 rows, 1.1 at 16).
    static constexpr int shared_chunk = 8;

    static std::size_t scratch_floats(int image_cols, int blur, int extend, int chunk) {
        const std::size_t cols = static_cast<std::size_t>(image_cols) + 2 * static_cast<std::size_t>(extend);
        return static_cast<std::size_t>(buffers(blur, extend) * chunk + chunk + 2) * cols +
               static_cast<std::size_t>(blur) * kernels::blur_state_floats(static_cast<int>(cols));
    }

    // Blurred rows [first, first + count) to come.
    BlurredRowWalk(GrayImage<Pixel> image, int extend, int blur, int chunk, float* scratch, int first, int count)
        : image_(image), extend_(extend), blur_(blur), chunk_(chunk), cols_(image.cols + 2 * extend), first_(first),
          inputs_(count + 4 * blur) {
        const std::size_t rows = static_cast<std::size_t>(chunk) * static_cast<std::size_t>(cols_);
        float* at = scratch;
        if (!rows_read_in_place<Pixel>(extend)) {
            widened_ = at;
            at += rows;
        }
        for (int b = 0; b < std::min(blur - 1, 2); ++b) {
            between_[b] = at;
            at += rows;
        }
        ring_ = at;
        state_ = at + static_cast<std::size_t>(ring_rows()) * static_cast<std::size_t>(cols_);
    }

    // f(b, row) for each blurred row b in order, as soon as it is made.
    template <typename F>
    void each_row(F f) {
        while (taken_ < inputs_) {
            const int made = blurred(), end = step();
            for (int b = first_ + made; b < end; ++b) f(b, row(b));
        }
    }

    // f(i, up, mid, down) for each row i but the last two, with blurred rows i, i + 1 and i + 2:
    // the windows of the Sobel operator.
    template <typename F>
    void each_window(F f) {
        each_row([&](int b, const float* down) {
            if (b >= first_ + 2) f(b - 2, row(b - 2), row(b - 1), down);
        });
    }

private:
    int ring_rows() const { return chunk_ + 2; }  // a chunk, and the two rows before it that windows read

    // Buffers of a chunk of rows: widened input unless it is read in place, and one or two for the
    // passes between the first and the last.
    static int buffers(int blur, int extend) {
        return (rows_read_in_place<Pixel>(extend) ? 0 : 1) + std::min(blur - 1, 2);
    }

    // Input rows pass `pass` has taken: the first pass's, less the 4 each pass before it holds
    // back for its first output.
    int taken_by(int pass) const { return std::max(0, taken_ - 4 * pass); }
    int blurred() const { return taken_by(blur_); }
    // The outputs of `rows` input rows after `before`: the kernel's first needs 5.
    static int made_from(int rows, int before) { return std::max(0, rows - std::max(0, 4 - before)); }
    const float* row(int b) const { return ring_ + std::ptrdiff_t{(b - first_) % ring_rows()} * cols_; }

    // The next chunk of input rows (fewer at the end) through the passes; returns the first row
    // not blurred yet.
    int step() {
        const int rows = std::min(chunk_, inputs_ - taken_);
        const float* in = widened_;
        std::ptrdiff_t stride = cols_;
        if constexpr (std::is_same_v<Pixel, float>) {
            if (!widened_) {
                in = image_.data + std::ptrdiff_t{first_ + taken_} * image_.stride;
                stride = image_.stride;
            }
        }
        if (widened_)
            for (int r = 0; r < rows; ++r)
                extended_row(k_, image_, first_ + taken_ + r, extend_, widened_ + std::ptrdiff_t{r} * cols_);
        int in_rows = rows;
        for (int pass = 0; pass < blur_; ++pass) {
            const int before = taken_by(pass);
            if (pass == blur_ - 1) {
                to_ring(in, stride, in_rows, before);
            } else {
                float* out = between_[pass % 2];
                blur(pass, in, stride, in_rows, before, out);
                in = out;
                stride = cols_;
            }
            in_rows = made_from(in_rows, before);
        }
        taken_ += rows;
        return first_ + blurred();
    }

    void blur(int pass, const float* in, std::ptrdiff_t stride, int rows, int before, float* out) const {
        float* state = state_ + static_cast<std::size_t>(pass) * kernels::blur_state_floats(cols_);
        k_.blur_walk(in, stride, rows, before, state, out, cols_, cols_ - 4 * (pass + 1), weights_.data());
    }

    // The last pass into the ring: in two pieces where its rows wrap around it, which only rows
    // after the pass's first output can.
    void to_ring(const float* in, std::ptrdiff_t stride, int rows, int before) const {
        const int pass = blur_ - 1, made = made_from(rows, before);
        const int at = blurred() % ring_rows();
        const int first_piece = made > ring_rows() - at ? ring_rows() - at : rows;
        blur(pass, in, stride, first_piece, before, ring_ + std::ptrdiff_t{at} * cols_);
        if (first_piece < rows)
            blur(pass, in + first_piece * stride, stride, rows - first_piece, before + first_piece, ring_);
    }

    const kernels::KernelTable& k_ = kernels::active();
    const std::array<float, 25> weights_ = kernels::gaussian_kernel_values();
    GrayImage<Pixel> image_;
    int extend_, blur_, chunk_;
    int cols_, first_;
    int inputs_;     // input rows the walk takes in all
    int taken_ = 0;  // of them, by the first pass so far
    float* widened_ = nullptr;
    float* between_[2] = {nullptr, nullptr};
    float* ring_;
    float* state_;
};

}  // namespace imaging::schedules
