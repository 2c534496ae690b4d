// The detector as row stripes on a pool of threads. Pass 1 blurs each stripe in the core's cache
// and keeps the unscaled gradient magnitude (in the result's own memory) and, for suppression
// along the gradient, its direction. Pass 2, once the largest magnitude is known, scales,
// suppresses, classifies and links each stripe, and writes its edge map over its magnitudes;
// the links across stripe borders follow.
#include <algorithm>
#include <array>
#include <type_traits>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/kernels/kernel_table.hpp"
#include "imaging/kernels/linking.hpp"
#include "imaging/kernels/weights.hpp"
#include "imaging/schedules/blurred_rows.hpp"
#include "imaging/schedules/canny.hpp"
#include "imaging/schedules/thread_pool.hpp"
#include "tensor/storage.hpp"

namespace imaging {

using Tensor = tensor::Tensor<float>;
using kernels::KernelTable;
using kernels::Largest;
using schedules::parallel_for;

namespace {

// Scratch rows of one stripe of pass 1, and the magnitudes of one stripe of pass 2, fill about
// this much of a core's cache.
constexpr std::ptrdiff_t stripe_bytes = std::ptrdiff_t{3} << 19;
constexpr std::ptrdiff_t link_stripe_bytes = std::ptrdiff_t{1} << 19;

template <typename T>
std::unique_ptr<T[]> fresh(std::size_t count) {
    std::unique_ptr<T[]> array(new T[count]);
    if (count * sizeof(T) >= (std::size_t{4} << 20)) tensor::storage::advise_huge_pages(array.get(), count * sizeof(T));
    return array;
}

std::string size_text(int rows, int cols) { return std::to_string(rows) + "x" + std::to_string(cols); }

enum class Output { edges, suppressed };

void validate(int rows, int cols, const CannySettings& s, Output output) {
    if (output == Output::edges && !(0.0f <= s.low && s.low <= s.high))
        throw std::invalid_argument("canny: thresholds must satisfy 0 <= low <= high");
    if (s.blur < 1) throw std::invalid_argument("canny: blur must be >= 1");
    if (s.threads < 1) throw std::invalid_argument("canny: threads must be >= 1");
    const int smallest = 4 * s.blur + 3;
    if (rows < smallest || cols < smallest)
        throw std::invalid_argument("canny: a " + size_text(rows, cols) + " image is too small for blur=" +
                                    std::to_string(s.blur) + ": each side needs at least " +
                                    std::to_string(smallest) + " pixels");
}

int stripes_for(int rows, int wanted_height, int threads) {
    // Several stripes per thread, so that threads that finish early take more.
    const int height = std::max(1, std::min(wanted_height, (rows + 4 * threads - 1) / (4 * threads)));
    return (rows + height - 1) / height;
}

struct Stripe {
    int first, end;
};

Stripe stripe(int index, int stripes, int rows) {
    return {static_cast<int>(std::int64_t{rows} * index / stripes),
            static_cast<int>(std::int64_t{rows} * (index + 1) / stripes)};
}

template <typename Pixel>
class FusedCanny {
public:
    FusedCanny(GrayImage<Pixel> image, const CannySettings& s, Output output)
        : image_(image), s_(s), output_(output), k_(kernels::active()), weights_(kernels::gaussian_kernel_values()),
          rows_(image.rows - 4 * s.blur - 2), cols_(image.cols - 4 * s.blur - 2),
          margin_(s.framed ? 2 * s.blur + 1 : 0),
          result_(rows_ + 2 * margin_, cols_ + 2 * margin_, tensor::uninitialized),
          stride_(std::ptrdiff_t{cols_} + 2 * margin_) {}

    // False, with nothing to show for it, when a magnitude is not finite.
    bool run() {
        const int height = static_cast<int>(std::clamp<std::ptrdiff_t>(link_stripe_bytes / (std::ptrdiff_t{cols_} * 4), 16, 1024));
        link_stripes_ = stripes_for(rows_, height, s_.threads);
        borders_.reset(new float[2 * static_cast<std::size_t>(link_stripes_) * cols_]);
        if (s_.suppression == Suppression::along_gradient)
            directions_ = fresh<std::uint8_t>(static_cast<std::size_t>(rows_) * cols_);
        if (!gradients()) return false;
        classify_and_link();
        return true;
    }

    Tensor take() {
        if (margin_ > 0) clear_frame();
        return std::move(result_);
    }

private:
    // Pass 1.
    bool gradients() {
        const int blur = s_.blur;
        const std::ptrdiff_t row_bytes = std::ptrdiff_t{image_.cols} * static_cast<std::ptrdiff_t>(sizeof(float)) * 3;
        const int height = static_cast<int>(std::clamp<std::ptrdiff_t>(stripe_bytes / row_bytes - 2 - 4 * blur, 8, 256));
        const int stripes = stripes_for(rows_, height, s_.threads);
        std::vector<Largest> largest(static_cast<std::size_t>(stripes));
        std::vector<std::unique_ptr<float[]>> scratch(static_cast<std::size_t>(s_.threads));
        const int most_rows = (rows_ + stripes - 1) / stripes + 2 + 4 * blur;
        const std::size_t buffer = static_cast<std::size_t>(most_rows) * image_.cols;

        parallel_for(stripes, s_.threads, [&](int index, int worker) {
            std::unique_ptr<float[]>& mine = scratch[static_cast<std::size_t>(worker)];
            if (!mine) mine.reset(new float[3 * buffer]);
            const Stripe part = stripe(index, stripes, rows_);
            std::ptrdiff_t in_stride;
            const float* in = schedules::blurred_rows(k_, image_, part.first, part.end - part.first + 2, blur,
                                                      weights_.data(), mine.get(), buffer, in_stride);
            Largest top{kernels::no_largest, false};
            for (int i = part.first; i < part.end; ++i) {
                const float* up = in + std::ptrdiff_t{i - part.first} * in_stride;
                const std::ptrdiff_t at = std::ptrdiff_t{i} * cols_;
                top = k_.gradient_row(up, up + in_stride, up + 2 * in_stride, row_of(i),
                                      directions_ ? directions_.get() + at : nullptr, cols_, top);
            }
            largest[static_cast<std::size_t>(index)] = top;
            keep_borders(part);
        });

        Largest top{kernels::no_largest, false};
        for (const Largest& part : largest) {
            top.value = part.value > top.value ? part.value : top.value;
            top.has_nan |= part.has_nan;
        }
        if (top.has_nan || top.value == INFINITY || (rows_ == 1 && cols_ == 1)) return false;
        factor_ = top.value == 0.0f ? 0.0f : 255.0f / top.value;
        return true;
    }

    // The magnitude rows on both sides of each border between the stripes of pass 2: there
    // the stripes read each other's rows, which pass 2 replaces by the edge map.
    void keep_borders(Stripe part) {
        for (int index = 1; index < link_stripes_; ++index) {
            const int first = stripe(index, link_stripes_, rows_).first;
            for (int i : {first - 1, first})
                if (i >= part.first && i < part.end)
                    std::copy_n(row_of(i), cols_, border_row(index, i == first));
        }
    }

    // Row i of the detector's own result, inside the frame.
    float* row_of(int i) { return result_.data + (std::ptrdiff_t{i} + margin_) * stride_ + margin_; }

    void clear_frame() {
        const std::ptrdiff_t rows = result_.dims[0];
        std::fill_n(result_.data, margin_ * stride_, 0.0f);
        std::fill_n(result_.data + (rows - margin_) * stride_, margin_ * stride_, 0.0f);
        for (int i = 0; i < rows_; ++i) {
            std::fill_n(row_of(i) - margin_, margin_, 0.0f);
            std::fill_n(row_of(i) + cols_, margin_, 0.0f);
        }
    }

    float* border_row(int index, bool below) {
        return borders_.get() + (2 * std::ptrdiff_t{index} + below) * cols_;
    }

    // Pass 2 and what follows it.
    void classify_and_link() {
        const std::ptrdiff_t stride = std::ptrdiff_t{cols_} + 2;
        const std::size_t bytes =
            output_ == Output::edges ? static_cast<std::size_t>(rows_ + 2) * static_cast<std::size_t>(stride) : 0;
        std::unique_ptr<std::uint8_t[]> storage = fresh<std::uint8_t>(bytes);
        const kernels::ClassMap map{storage.get(), stride, rows_, cols_};
        if (bytes) {
            std::fill(map.data, map.data + stride, kernels::suppressed);
            std::fill(map.data + bytes - stride, map.data + bytes, kernels::suppressed);
        }

        const int stripes = link_stripes_;
        std::vector<std::unique_ptr<float[]>> scratch(static_cast<std::size_t>(s_.threads));
        parallel_for(stripes, s_.threads, [&](int index, int worker) {
            std::unique_ptr<float[]>& mine = scratch[static_cast<std::size_t>(worker)];
            if (!mine) mine.reset(new float[4 * static_cast<std::size_t>(cols_)]);
            const Stripe part = stripe(index, stripes, rows_);
            suppress_and_classify(index, part, map, mine.get());
            if (output_ == Output::suppressed) return;
            kernels::link_stripe(map, part.first, part.end);
            for (int i = part.first; i < part.end; ++i)
                k_.edge_row(map.row(i), row_of(i), cols_);
        });
        if (output_ == Output::suppressed) return;
        for (int index = 1; index < stripes; ++index)
            kernels::link_across(map, stripe(index, stripes, rows_).first, row_of(0), stride_);
    }

    // Rows of the stripe: the magnitudes scaled (each row once, three kept), suppressed, and
    // classified into the map, or, for the suppressed stage itself, written over the magnitude
    // row, which the three scaled rows no longer need. The border rows and columns are 0.
    void suppress_and_classify(int index, Stripe part, const kernels::ClassMap& map, float* scratch) {
        float* suppressed = scratch + 3 * std::ptrdiff_t{cols_};
        float* scaled[3] = {scratch, scratch + cols_, scratch + 2 * std::ptrdiff_t{cols_}};
        int scaled_row[3] = {-1, -1, -1};
        auto scaled_at = [&](int i) {
            float* row = scaled[i % 3];
            if (scaled_row[i % 3] != i) {
                const float* magnitude = i < part.first ? border_row(index, false)
                                         : i >= part.end ? border_row(index + 1, true)
                                                         : row_of(i);
                k_.scale_row(magnitude, row, cols_, factor_);
                scaled_row[i % 3] = i;
            }
            return row;
        };
        const bool thin = rows_ <= 2 || cols_ <= 2;
        for (int i = part.first; i < part.end; ++i) {
            if (output_ == Output::suppressed) {
                if (i == 0 && !thin) scaled_at(0);  // before the zeros replace it: row 1 needs it
                suppressed = row_of(i);
            }
            if (thin || i == 0 || i == rows_ - 1) {
                std::fill(suppressed, suppressed + cols_, 0.0f);
            } else {
                const float* up = scaled_at(i - 1);
                const float* mid = scaled_at(i);
                const float* down = scaled_at(i + 1);
                if (directions_)
                    k_.suppress_row_along(up, mid, down, directions_.get() + std::ptrdiff_t{i} * cols_,
                                          suppressed, cols_);
                else
                    k_.suppress_row_any(up, mid, down, suppressed, cols_);
            }
            if (output_ == Output::suppressed) continue;
            std::uint8_t* row = map.row(i);
            row[-1] = row[cols_] = kernels::suppressed;
            k_.classify_row(suppressed, row, cols_, s_.low, s_.high);
        }
    }

    GrayImage<Pixel> image_;
    CannySettings s_;
    Output output_;
    const KernelTable& k_;
    std::array<float, 25> weights_;
    int rows_, cols_;
    int margin_;     // of the zero frame around the result, when it has the input's size
    Tensor result_;  // the unscaled magnitudes until the edge map replaces them
    std::ptrdiff_t stride_;
    int link_stripes_ = 1;
    std::unique_ptr<float[]> borders_;
    std::unique_ptr<std::uint8_t[]> directions_;
    float factor_ = 0.0f;
};

// A float copy of gray levels, for the stage-by-stage route.
template <typename Pixel>
Tensor to_tensor(GrayImage<Pixel> image) {
    Tensor copy(image.rows, image.cols, tensor::uninitialized);
    for (int r = 0; r < image.rows; ++r)
        std::transform(image.data + r * image.stride, image.data + r * image.stride + image.cols,
                       copy.data + std::ptrdiff_t{r} * image.cols, [](Pixel v) { return static_cast<float>(v); });
    return copy;
}

// `valid` inside a frame of zeros `margin` pixels wide, rows x cols in all.
Tensor framed(const Tensor& valid, int rows, int cols, int margin) {
    Tensor result(rows, cols);
    for (int i = 0; i < valid.dims[0]; ++i)
        std::copy_n(valid.data + std::ptrdiff_t{i} * valid.dims[1], valid.dims[1],
                    result.data + (std::ptrdiff_t{i} + margin) * cols + margin);
    return result;
}

template <typename Pixel>
Tensor detect(GrayImage<Pixel> image, const CannySettings& settings, Output output) {
    validate(image.rows, image.cols, settings, output);
    FusedCanny<Pixel> fused(image, settings, output);
    if (fused.run()) return fused.take();
    Tensor valid = output == Output::edges ? canny_by_stages(to_tensor(image), settings)
                                           : suppressed_by_stages(to_tensor(image), settings);
    return settings.framed ? framed(valid, image.rows, image.cols, 2 * settings.blur + 1) : std::move(valid);
}

}  // namespace

Tensor canny(GrayImage<std::uint8_t> image, const CannySettings& settings) {
    return detect(image, settings, Output::edges);
}

Tensor canny(GrayImage<float> image, const CannySettings& settings) {
    return detect(image, settings, Output::edges);
}

Tensor suppressed_gradient(GrayImage<std::uint8_t> image, const CannySettings& settings) {
    return detect(image, settings, Output::suppressed);
}

Tensor suppressed_gradient(GrayImage<float> image, const CannySettings& settings) {
    return detect(image, settings, Output::suppressed);
}

}  // namespace imaging
