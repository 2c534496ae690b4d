// The detector as row stripes on a pool of threads. Pass 1 blurs each stripe in the core's cache
// and keeps the unscaled gradient magnitude (in the result's own memory) and, for suppression
// along the gradient, its direction. Pass 2, once the largest magnitude is known, scales,
// suppresses, classifies and links each stripe, and writes its edge map over its magnitudes;
// the links across stripe borders follow.
#include "imaging/schedules/fused.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/detector_rules.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/kernels/linking.hpp"
#include "imaging/kernels/weights.hpp"
#include "imaging/schedules/blurred_rows.hpp"
#include "imaging/schedules/suppressed_rows.hpp"
#include "imaging/schedules/thread_pool.hpp"
#include "tensor/storage.hpp"

namespace imaging::fused {

using Tensor = tensor::Tensor<float>;
using kernels::KernelTable;
using kernels::Largest;
using schedules::parallel_for;

namespace {

template <typename T>
std::unique_ptr<T[]> fresh(std::size_t count) {
    std::unique_ptr<T[]> array(new T[count]);
    if (count * sizeof(T) >= (std::size_t{4} << 20)) tensor::storage::advise_huge_pages(array.get(), count * sizeof(T));
    return array;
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
          rows_(image.rows - 2 * rules::margin(s.blur)), cols_(image.cols - 2 * rules::margin(s.blur)),
          margin_(s.framed ? rules::margin(s.blur) : 0), ring_(s.without_ring ? 1 : 0),
          result_(rows_ + 2 * margin_, cols_ + 2 * margin_, tensor::uninitialized),
          stride_(std::ptrdiff_t{cols_} + 2 * margin_) {
        if (ring_) inner_ = Tensor(rows_ - 2, cols_ - 2, tensor::uninitialized);
    }

    // False, with nothing to show for it, when a magnitude is not finite.
    bool run() {
        link_stripes_ = stripes_for(rows_, rules::link_stripe_rows(cols_), s_.threads);
        borders_.reset(new float[2 * static_cast<std::size_t>(link_stripes_) * cols_]);
        if (s_.suppression == Suppression::along_gradient)
            directions_ = fresh<std::uint8_t>(static_cast<std::size_t>(rows_) * cols_);
        if (!gradients()) return false;
        classify_and_link();
        return true;
    }

    Tensor take() {
        if (ring_) return std::move(inner_);
        if (margin_ > 0) clear_frame();
        return std::move(result_);
    }

private:
    // Pass 1.
    bool gradients() {
        const int blur = s_.blur;
        const int stripes = stripes_for(rows_, rules::gradient_stripe_rows(image_.cols, blur), s_.threads);
        std::vector<Largest> largest(static_cast<std::size_t>(stripes));
        std::vector<std::unique_ptr<float[]>> scratch(static_cast<std::size_t>(s_.threads));
        const int most_rows = (rows_ + stripes - 1) / stripes + 2 * rules::margin(blur);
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
        if (!rules::fast_route_exact(top, rows_, cols_)) return false;
        factor_ = rules::scale_factor(top.value);
        const rules::Thresholds applied = rules::applied_thresholds(s_.low, s_.high, top.value, s_.unscaled);
        s_.low = applied.low;
        s_.high = applied.high;
        if (s_.largest) *s_.largest = top.value;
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

    // Row i of what the caller gets, from its first inner column: the result's own row, or
    // without the ring, row i - 1 of the inner map (i from 1 to rows_ - 2).
    float* out_row(int i) {
        return ring_ ? inner_.data + std::ptrdiff_t{i - 1} * (cols_ - 2) : row_of(i);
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
            for (int i = std::max(part.first, ring_); i < std::min(part.end, rows_ - ring_); ++i)
                k_.edge_row(map.row(i) + ring_, out_row(i), cols_ - 2 * ring_);
        });
        if (output_ == Output::suppressed) return;
        const kernels::EdgeMap edges = ring_ ? kernels::EdgeMap{inner_.data, cols_ - 2, 1} : kernels::EdgeMap{row_of(0), stride_, 0};
        for (int index = 1; index < stripes; ++index)
            kernels::link_across(map, stripe(index, stripes, rows_).first, edges);
    }

    // Rows of the stripe: the magnitudes scaled (each row once, three kept), suppressed, and
    // classified into the map, or, for the suppressed stage itself, written over the magnitude
    // row, which the three scaled rows no longer need.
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
            return static_cast<const float*>(row);
        };
        auto directions = [&](int i) {
            return directions_ ? directions_.get() + std::ptrdiff_t{i} * cols_ : nullptr;
        };
        auto out = [&](int i) {
            if (output_ == Output::edges || ring_) return suppressed;
            // Row 0 becomes zeros, and row 1 still needs its magnitudes.
            if (i == 0 && !rules::suppressed_to_zero(1, rows_, cols_)) scaled_at(0);
            return row_of(i);
        };
        auto classify = [&](int i, const float* row) {
            if (output_ == Output::suppressed) {
                if (ring_ && i >= 1 && i < rows_ - 1) std::copy_n(row + 1, cols_ - 2, out_row(i));
                return;
            }
            std::uint8_t* classes = map.row(i);
            classes[-1] = classes[cols_] = kernels::suppressed;
            k_.classify_row(row, classes, cols_, s_.low, s_.high);
        };
        schedules::suppress_rows(k_, part.first, part.end, rows_, cols_, cols_, scaled_at, directions, out, classify);
    }

    GrayImage<Pixel> image_;
    CannySettings s_;
    Output output_;
    const KernelTable& k_;
    std::array<float, 25> weights_;
    int rows_, cols_;
    int margin_;     // of the zero frame around the result, when it has the input's size
    int ring_;       // 1 when the caller takes the map without its outer ring
    Tensor result_;  // the unscaled magnitudes until the edge map replaces them
    Tensor inner_;   // without the ring, what the caller gets
    std::ptrdiff_t stride_;
    int link_stripes_ = 1;
    std::unique_ptr<float[]> borders_;
    std::unique_ptr<std::uint8_t[]> directions_;
    float factor_ = 0.0f;
};

}  // namespace

template <typename Pixel>
std::optional<Tensor> run(GrayImage<Pixel> image, const CannySettings& settings, Output output) {
    FusedCanny<Pixel> fused(image, settings, output);
    if (!fused.run()) return std::nullopt;
    return fused.take();
}

template std::optional<Tensor> run(GrayImage<std::uint8_t>, const CannySettings&, Output);
template std::optional<Tensor> run(GrayImage<float>, const CannySettings&, Output);

}  // namespace imaging::fused
