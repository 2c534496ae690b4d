// The detector as row stripes on a pool of threads, in two passes. Pass 1 walks the blur down
// each stripe a few rows at a time, in the core's cache, and finds the largest gradient
// magnitude. Pass 2, which needs it to scale, suppresses, classifies and links each stripe and
// writes its edge map; the links across stripe borders follow. The magnitudes (and directions)
// pass 2 reads are kept from pass 1 while they fit in the scratch memory calls reuse and few
// workers share the memory: one blur per row. Otherwise only the classes of hysteresis are kept,
// and pass 2 blurs and differentiates each stripe again, so that memory does not grow with the
// picture beyond its edge map.
#include "imaging/schedules/fused.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "imaging/detector_rules.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/kernels/linking.hpp"
#include "imaging/schedules/blurred_rows.hpp"
#include "imaging/schedules/reused_memory.hpp"
#include "imaging/schedules/suppressed_rows.hpp"
#include "imaging/schedules/thread_pool.hpp"

namespace imaging::fused {

using Tensor = tensor::Tensor<float>;
using kernels::KernelTable;
using kernels::Largest;
using schedules::parallel_for;

namespace {

std::size_t aligned(std::size_t bytes) { return (bytes + 63) / 64 * 64; }

// Beyond this many workers the kept magnitudes' trip through memory, not arithmetic, bounds the
// detector, and blurring each stripe twice in cache is faster (3840x2160 on 15 cores of a Zen 5:
// 3.3 ms kept, 2.3 ms recomputed; on 4 or fewer, kept is the faster).
constexpr int most_workers_kept = 4;

// From this many pixels on, edge bytes are classified where they go, then written over their
// classes, which saves the separate class map. A smaller map fits the scratch memory that calls
// reuse, and writing over it would add a pass (512x512 on 15 cores: 0.16 ms, 0.21 over it).
constexpr std::int64_t least_pixels_classed_in_result = std::int64_t{1} << 22;

// Stripes of at most `wanted_height` rows, in whole rounds of the threads, so that no round ends
// on one thread alone; two rounds at least, so that a thread that starts late leaves less to the
// others, unless a stripe would then be shorter than 8 times the `halo` rows it computes again
// (3840x2160 on 15 cores of a Zen 5: 1.30 ms in two rounds, 1.36 in four; 1024x1024: 0.22 ms in
// one, 0.24 in two, 0.30 in four).
int stripes_for(int rows, int wanted_height, int threads, int halo) {
    const std::int64_t round = threads;
    std::int64_t rounds = (rows + round * wanted_height - 1) / (round * wanted_height);
    if (rounds < 2 && rows >= 2 * round * 8 * halo) rounds = 2;
    rounds = std::max<std::int64_t>(rounds, 1);
    const int height = static_cast<int>(std::max<std::int64_t>(1, (rows + rounds * round - 1) / (rounds * round)));
    return (rows + height - 1) / height;
}

struct Stripe {
    int first, end;
};

Stripe stripe(int index, int stripes, int rows) {
    return {static_cast<int>(std::int64_t{rows} * index / stripes),
            static_cast<int>(std::int64_t{rows} * (index + 1) / stripes)};
}

void edge_bytes_row(const std::uint8_t* classes, std::uint8_t* out, int cols, std::uint8_t on) {
    for (int j = 0; j < cols; ++j) out[j] = classes[j] >= kernels::strong ? on : std::uint8_t{0};
}

// What one thread works in: the rows of its blur's walk, and unless the magnitudes are kept, the
// last three gradient rows, row i at i % ring_rows.
struct Scratch {
    float* blurred;
    float* rows;  // three scaled rows and a suppressed one
    float* magnitudes;
    std::uint8_t* directions;
};

// Where a run's parts lie in the one block of scratch memory it takes, from the block's start.
struct Layout {
    std::size_t magnitudes, directions;  // kept for the whole map
    std::size_t threads, per_thread;     // each thread's Scratch
    std::size_t bytes;
};

template <typename Pixel>
class FusedCanny {
    using Walk = schedules::BlurredRowWalk<Pixel>;

public:
    FusedCanny(GrayImage<Pixel> image, int extend, const CannySettings& s, Output output, std::uint8_t on)
        : image_(image), extend_(extend), s_(s), output_(output), on_(on), k_(kernels::active()),
          rows_(image.rows + 2 * extend - 2 * rules::margin(s.blur)),
          cols_(image.cols + 2 * extend - 2 * rules::margin(s.blur)), margin_(s.framed ? rules::margin(s.blur) : 0),
          ring_(s.without_ring ? 1 : 0),
          classes_in_result_(output == Output::edge_bytes && margin_ == 0 &&
                             std::int64_t{rows_} * cols_ >= least_pixels_classed_in_result) {
        // No more workers than cores, as parallel_for runs them: one scratch each.
        s_.threads =
            std::min(rules::detector_threads(std::int64_t{rows_} * cols_, s_.threads), schedules::usable_cores());
        // Kept while the whole block stays small enough for the next call to reuse, and while few
        // workers share the memory's bandwidth.
        kept_ = s.magnitudes == Magnitudes::by_size
                    ? s_.threads <= most_workers_kept && layout(true).bytes <= schedules::kept_memory_bytes
                    : s.magnitudes == Magnitudes::kept;
        layout_ = layout(kept_);
    }

    // False, with nothing to show for it, when a magnitude is not finite.
    bool run() {
        reserve_memory();
        // A class map in the result has its frame set by pass 1, before any stripe is classified.
        if (classes_in_result_) allocate_result();
        if (!largest()) return false;
        if (!classes_in_result_) allocate_result();
        classify_and_link();
        return true;
    }

    Result take() { return std::move(result_); }

private:
    int stripes_of(int wanted_height) const {
        return stripes_for(rows_, wanted_height, s_.threads, rules::stripe_halo_rows(s_.blur));
    }

    // Pass 1: the largest magnitude, and whether one is NaN.
    bool largest() {
        const int stripes = stripes_of(rules::gradient_stripe_rows(s_.blur));
        std::vector<Largest> largest(static_cast<std::size_t>(stripes));
        parallel_for(stripes, s_.threads, [&](int index, int worker) {
            const Stripe part = stripe(index, stripes, rows_);
            largest[static_cast<std::size_t>(index)] =
                gradients(scratch_of(worker), part.first, part.end, kept_, [](int) {});
            // Rows that share a frame byte are classified on different threads: it is set first.
            if (classes_in_result_)
                for (int i = part.first; i < part.end; ++i) classes_.row(i)[-1] = kernels::suppressed;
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

    // The class map first, with a row of suppressed pixels above and below and a column on each
    // side; then the kept magnitudes and directions; then each thread's scratch.
    Layout layout(bool kept) const {
        const std::size_t cols = static_cast<std::size_t>(cols_);
        const std::size_t pixels = static_cast<std::size_t>(rows_) * cols;
        const std::size_t ring = static_cast<std::size_t>(ring_rows_) * cols;
        Layout at{};
        at.magnitudes =
            output_ == Output::suppressed || classes_in_result_ ? 0 : aligned(class_map_bytes(cols_ + 2));
        at.directions = at.magnitudes + (kept ? aligned(pixels * sizeof(float)) : 0);
        at.threads = at.directions + (kept ? aligned(pixels) : 0);
        at.per_thread = aligned(blurred_bytes(kept)) + aligned(4 * cols * sizeof(float)) +
                        (kept ? 0 : aligned(ring * sizeof(float)) + aligned(ring));
        at.bytes = at.threads + at.per_thread * static_cast<std::size_t>(s_.threads);
        return at;
    }

    // Input rows a thread's blur takes at a time: more where the kept magnitudes' block dwarfs
    // the walks' rows and few threads share the memory (3840x2160 on one core of a Zen 5: 11.4 ms
    // in steps of 8 rows, 10.7 in steps of 32).
    static int walk_chunk(bool kept) { return kept ? 32 : Walk::shared_chunk; }

    std::size_t blurred_bytes(bool kept) const {
        return Walk::scratch_floats(image_.cols, s_.blur, extend_, walk_chunk(kept)) * sizeof(float);
    }

    // A class map of rows of `stride` bytes, its frame included.
    std::size_t class_map_bytes(std::ptrdiff_t stride) const {
        return (static_cast<std::size_t>(rows_) + 2) * static_cast<std::size_t>(stride) + 1;
    }

    void reserve_memory() {
        memory_.emplace(layout_.bytes);
        if (!classes_in_result_) classes_ = kernels::ClassMap{memory_->data(), std::ptrdiff_t{cols_} + 2, rows_, cols_};
    }

    Scratch scratch_of(int worker) const {
        std::uint8_t* at = memory_->data() + layout_.threads + layout_.per_thread * static_cast<std::size_t>(worker);
        const std::size_t cols = static_cast<std::size_t>(cols_);
        Scratch mine{};
        mine.blurred = reinterpret_cast<float*>(at);
        at += aligned(blurred_bytes(kept_));
        mine.rows = reinterpret_cast<float*>(at);
        if (kept_) {
            mine.magnitudes = reinterpret_cast<float*>(memory_->data() + layout_.magnitudes);
            mine.directions = memory_->data() + layout_.directions;
        } else {
            at += aligned(4 * cols * sizeof(float));
            mine.magnitudes = reinterpret_cast<float*>(at);
            mine.directions = at + aligned(static_cast<std::size_t>(ring_rows_) * cols * sizeof(float));
        }
        return mine;
    }

    // Row i of the magnitudes: of the whole map when kept, else of the thread's ring.
    float* magnitude_row(const Scratch& mine, int i) const {
        return mine.magnitudes + std::ptrdiff_t{kept_ ? i : i % ring_rows_} * cols_;
    }

    std::uint8_t* direction_row(const Scratch& mine, int i) const {
        return mine.directions + std::ptrdiff_t{kept_ ? i : i % ring_rows_} * cols_;
    }

    // Gradient rows [first, end) from the blur walked down them: their largest magnitude, and
    // with `keep_rows` the rows themselves, with their directions when suppression follows the
    // gradient. `computed(i)` follows each row i.
    template <typename Computed>
    Largest gradients(const Scratch& mine, int first, int end, bool keep_rows, Computed computed) {
        Walk walk(image_, extend_, s_.blur, walk_chunk(kept_), mine.blurred, first, end + 2 - first);
        const bool directions = keep_rows && s_.suppression == Suppression::along_gradient;
        Largest top{kernels::no_largest, false};
        walk.each_window([&](int i, const float* up, const float* mid, const float* down) {
            top = k_.gradient_row(up, mid, down, keep_rows ? magnitude_row(mine, i) : nullptr,
                                  directions ? direction_row(mine, i) : nullptr, cols_, top);
            computed(i);
        });
        return top;
    }

    // The caller's result: the input's size in a zero frame, the map less its outer ring, or
    // the map itself.
    void allocate_result() {
        const int rows = ring_ ? rows_ - 2 : rows_ + 2 * margin_;
        const int cols = ring_ ? cols_ - 2 : cols_ + 2 * margin_;
        out_stride_ = cols;
        if (output_ == Output::edge_bytes) {
            std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
            // Rows of cols_ + 1 bytes: one frame byte between a row and the next serves both.
            if (classes_in_result_) count = std::max(count, class_map_bytes(std::ptrdiff_t{cols_} + 1));
            result_.bytes.memory = schedules::ReusedMemory(count);
            if (classes_in_result_)
                classes_ = kernels::ClassMap{result_.bytes.data(), std::ptrdiff_t{cols_} + 1, rows_, cols_};
            result_.bytes.rows = rows;
            result_.bytes.cols = cols;
            clear_frame(result_.bytes.data(), std::uint8_t{0});
        } else {
            result_.values = Tensor(rows, cols, tensor::uninitialized);
            clear_frame(result_.values.data, 0.0f);
        }
    }

    template <typename T>
    void clear_frame(T* result, T zero) {
        if (margin_ == 0) return;
        const std::ptrdiff_t band = margin_ * out_stride_;
        std::fill_n(result, band, zero);
        std::fill_n(result + (std::ptrdiff_t{rows_} + margin_) * out_stride_, band, zero);
        for (int i = 0; i < rows_; ++i) {
            std::fill_n(result + out_at(i) - margin_, margin_, zero);
            std::fill_n(result + out_at(i) + cols_, margin_, zero);
        }
    }

    // Where map pixel (i, ring_) lies in the result.
    std::ptrdiff_t out_at(int i) const {
        return ring_ ? std::ptrdiff_t{i - 1} * out_stride_ : (std::ptrdiff_t{i} + margin_) * out_stride_ + margin_;
    }

    void write_edges(const std::uint8_t* classes, int i) {
        const int cols = cols_ - 2 * ring_;
        if (output_ == Output::edge_bytes)
            edge_bytes_row(classes, result_.bytes.data() + out_at(i), cols, on_);
        else
            k_.edge_row(classes, result_.values.data + out_at(i), cols);
    }

    // Pass 2 and what follows it.
    void classify_and_link() {
        const kernels::ClassMap& map = classes_;
        if (output_ != Output::suppressed) {
            std::fill_n(map.data, map.stride, kernels::suppressed);
            std::fill_n(map.row(rows_) - 1, std::ptrdiff_t{cols_} + 2, kernels::suppressed);
        }

        const int stripes = stripes_of(kept_ ? rules::link_stripe_rows(cols_) : rules::gradient_stripe_rows(s_.blur));
        parallel_for(stripes, s_.threads, [&](int index, int worker) {
            const Stripe part = stripe(index, stripes, rows_);
            suppress_and_classify(part, map, scratch_of(worker));
            if (output_ == Output::suppressed) return;
            kernels::link_stripe(map, part.first, part.end);
            if (classes_in_result_) return;
            for (int i = std::max(part.first, ring_); i < std::min(part.end, rows_ - ring_); ++i)
                write_edges(map.row(i) + ring_, i);
        });
        if (output_ != Output::suppressed) {
            // Map pixel (ring_, ring_) at the origin.
            const std::ptrdiff_t origin = ring_ ? 0 : out_at(0);
            // A map in the result becomes the edge bytes itself, below.
            kernels::EdgeMap edges{nullptr, nullptr, on_, out_stride_, ring_};
            if (output_ == Output::edge_bytes && !classes_in_result_)
                edges.bytes = result_.bytes.data() + origin;
            else if (output_ == Output::edges)
                edges.values = result_.values.data + origin;
            // Every border is scanned before any walk changes the map.
            std::vector<std::vector<std::ptrdiff_t>> seeds(static_cast<std::size_t>(stripes - 1));
            parallel_for(stripes - 1, s_.threads, [&](int index, int) {
                kernels::seeds_across(map, stripe(index + 1, stripes, rows_).first,
                                      seeds[static_cast<std::size_t>(index)]);
            });
            parallel_for(stripes - 1, s_.threads, [&](int index, int) {
                kernels::link_across(map, seeds[static_cast<std::size_t>(index)], edges);
            });
            if (classes_in_result_) bytes_from_classes();
        }
    }

    // The edge bytes, rows of cols_ - 2 * ring_, over the class map they were in. The result's
    // row i lies before the map's and overwrites the map's rows above it only, so each band of
    // rows is written top to bottom, once the rows of the band above that it overwrites are put
    // aside.
    void bytes_from_classes() {
        const kernels::ClassMap& map = classes_;
        std::uint8_t* out = result_.bytes.data();
        const int first = ring_, end = rows_ - ring_;
        const std::ptrdiff_t cols = cols_ - 2 * ring_;
        auto source = [&](int i) { return map.row(i) + ring_; };
        auto target = [&](int i) { return out + std::ptrdiff_t{i - ring_} * cols; };
        // The first map row that the result's rows from row `a` on overwrite.
        auto first_overwritten = [&](int a) {
            int low = first, high = a;
            while (low < high) {
                const int k = low + (high - low) / 2;
                if (source(k) + cols <= target(a))
                    low = k + 1;
                else
                    high = k;
            }
            return low;
        };
        // Band b: rows [starts[b], starts[b + 1]), of which those from kept_from[b] on are put
        // aside, at aside_at[b], for the band below overwrites them.
        std::size_t bands = static_cast<std::size_t>(std::max(1, std::min(end - first, 4 * s_.threads)));
        std::vector<int> starts(bands + 1), kept_from(bands);
        std::vector<std::size_t> aside_at(bands + 1, 0);
        for (std::size_t b = 0; b <= bands; ++b)
            starts[b] = first + static_cast<int>(std::int64_t{end - first} * static_cast<std::int64_t>(b) /
                                                 static_cast<std::int64_t>(bands));
        for (std::size_t b = 0; b < bands; ++b) {
            kept_from[b] = b + 1 < bands ? first_overwritten(starts[b + 1]) : starts[b + 1];
            // A narrow map overwrites whole bands: one band, top to bottom, then.
            if (kept_from[b] < starts[b]) bands = 1;
            aside_at[b + 1] = aside_at[b] + static_cast<std::size_t>(starts[b + 1] - kept_from[b]) *
                                                static_cast<std::size_t>(cols);
        }
        if (bands == 1) {
            for (int i = first; i < end; ++i) edge_bytes_row(source(i), target(i), static_cast<int>(cols), on_);
            return;
        }
        std::vector<std::uint8_t> put_aside(aside_at[bands]);
        auto aside = [&](std::size_t b, int i) {
            return put_aside.data() + aside_at[b] + static_cast<std::size_t>(i - kept_from[b]) * cols;
        };
        const int count = static_cast<int>(bands);
        parallel_for(count - 1, s_.threads, [&](int index, int) {
            const auto b = static_cast<std::size_t>(index);
            for (int i = kept_from[b]; i < starts[b + 1]; ++i) std::copy_n(source(i), cols, aside(b, i));
        });
        parallel_for(count, s_.threads, [&](int index, int) {
            const auto b = static_cast<std::size_t>(index);
            for (int i = starts[b]; i < starts[b + 1]; ++i)
                edge_bytes_row(i >= kept_from[b] ? aside(b, i) : source(i), target(i), static_cast<int>(cols), on_);
        });
    }

    // Rows of the stripe, each magnitude row (kept, or recomputed row after row from one row
    // above the stripe to one below it) scaled once (three at a time), suppressed, and classified
    // into the map, or, for the suppressed stage itself, written to the result.
    void suppress_and_classify(Stripe part, const kernels::ClassMap& map, const Scratch& mine) {
        float* suppressed = mine.rows + 3 * std::ptrdiff_t{cols_};
        float* scaled[3] = {mine.rows, mine.rows + cols_, mine.rows + 2 * std::ptrdiff_t{cols_}};
        int scaled_row[3] = {-1, -1, -1};
        auto scaled_at = [&](int i) {
            float* row = scaled[i % 3];
            if (scaled_row[i % 3] != i) {
                k_.scale_row(magnitude_row(mine, i), row, cols_, factor_);
                scaled_row[i % 3] = i;
            }
            return static_cast<const float*>(row);
        };
        auto directions = [&](int i) -> const std::uint8_t* {
            return s_.suppression == Suppression::along_gradient ? direction_row(mine, i) : nullptr;
        };
        auto out = [&](int i) {
            return output_ == Output::suppressed && !ring_ ? result_.values.data + out_at(i) : suppressed;
        };
        auto classify = [&](int i, const float* row) {
            if (output_ == Output::suppressed) {
                if (ring_ && i >= 1 && i < rows_ - 1) std::copy_n(row + 1, cols_ - 2, result_.values.data + out_at(i));
                return;
            }
            std::uint8_t* classes = map.row(i);
            if (!classes_in_result_) classes[-1] = classes[cols_] = kernels::suppressed;
            k_.classify_row(row, classes, cols_, s_.low, s_.high);
        };
        if (kept_) {
            schedules::suppress_rows(k_, part.first, part.end, rows_, cols_, cols_, scaled_at, directions, out,
                                     classify);
            return;
        }
        const int begin = std::max(part.first - 1, 0), end = std::min(part.end + 1, rows_);
        int next = part.first;
        gradients(mine, begin, end, true, [&](int computed) {
            // A row is suppressed once the row below it is in the ring.
            const int through = computed + 1 == end ? part.end : std::min(computed, part.end);
            schedules::suppress_rows(k_, next, through, rows_, cols_, cols_, scaled_at, directions, out, classify);
            next = std::max(next, through);
        });
    }

    GrayImage<Pixel> image_;
    int extend_;  // pixels the picture is seen extended by on each side
    CannySettings s_;
    Output output_;
    std::uint8_t on_;
    const KernelTable& k_;
    int rows_, cols_;
    int margin_;  // of the zero frame around the result, when it has the input's size
    int ring_;    // 1 when the caller takes the map without its outer ring
    static constexpr int ring_rows_ = 3;
    // The class map in the edge bytes' own memory, which it then becomes: a byte per pixel less.
    bool classes_in_result_;
    bool kept_ = false;  // the magnitudes, from pass 1 to pass 2
    Layout layout_{};
    std::optional<schedules::ReusedMemory> memory_;
    kernels::ClassMap classes_{};
    Result result_;
    std::ptrdiff_t out_stride_ = 0;
    float factor_ = 0.0f;
};

}  // namespace

template <typename Pixel>
std::optional<Result> run(GrayImage<Pixel> image, int extend, const CannySettings& settings, Output output,
                          std::uint8_t on) {
    FusedCanny<Pixel> fused(image, extend, settings, output, on);
    if (!fused.run()) return std::nullopt;
    return fused.take();
}

template std::optional<Result> run(GrayImage<std::uint8_t>, int, const CannySettings&, Output, std::uint8_t);
template std::optional<Result> run(GrayImage<std::uint16_t>, int, const CannySettings&, Output, std::uint8_t);
template std::optional<Result> run(GrayImage<float>, int, const CannySettings&, Output, std::uint8_t);

}  // namespace imaging::fused
