// Sub-pixel edge positions: canny's map first, then bands of rows in which the blur and the
// gradient are computed again only over the runs of columns that hold edge pixels.
#include "imaging/schedules/subpixel.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "imaging/detector_rules.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/kernels/weights.hpp"
#include "imaging/schedules/borders.hpp"
#include "imaging/schedules/thread_pool.hpp"

namespace imaging {

namespace {

constexpr int band_rows = 16;
// Edge columns closer than this share one run: recomputing the gap costs less than the run's
// sides.
constexpr int run_gap = 16;

// Calls f(j) for each nonzero byte j of row[0 .. cols), in order, skipping eight zero bytes at
// a time: edge pixels are few.
template <typename F>
void for_each_edge(const std::uint8_t* row, int cols, F f) {
    int j = 0;
    for (; j + 8 <= cols; j += 8) {
        std::uint64_t word;
        std::memcpy(&word, row + j, sizeof word);
        if (word == 0) continue;
        for (int b = 0; b < 8; ++b)
            if (row[j + b]) f(j + b);
    }
    for (; j < cols; ++j)
        if (row[j]) f(j);
}

struct Scratch {
    std::vector<float> pixels, ping, pong, magnitude, offsets;
    std::vector<int> columns;
    std::vector<std::uint8_t> used;
};

template <typename Pixel>
class Locator {
  public:
    Locator(GrayImage<Pixel> image, const CannySettings& settings, EdgePoints& points,
            const std::vector<std::ptrdiff_t>& starts)
        : image_(image), blur_(settings.blur), k_(kernels::active()), weights_(kernels::gaussian_kernel_values()),
          points_(points), starts_(starts) {}

    // Map rows [first, end).
    void band(int first, int end, Scratch& s) const {
        const ByteMap& map = points_.map;
        s.used.assign(static_cast<std::size_t>(map.cols), 0);
        for (int i = first; i < end; ++i) {
            for_each_edge(map.data.get() + std::ptrdiff_t{i} * map.cols, map.cols,
                          [&](int j) { s.used[static_cast<std::size_t>(j)] = 1; });
        }
        std::vector<std::ptrdiff_t> cursor(starts_.begin() + first, starts_.begin() + end);
        for (int a = 0; a < map.cols;) {
            if (!s.used[static_cast<std::size_t>(a)]) {
                ++a;
                continue;
            }
            int b = a + 1, last = a;
            for (; b < map.cols && b - last <= run_gap; ++b)
                if (s.used[static_cast<std::size_t>(b)]) last = b;
            run(first, end, a, last + 1, cursor, s);
            a = last + 1;
        }
    }

  private:
    // Map columns [a, b) of map rows [first, end).
    void run(int first, int end, int a, int b, std::vector<std::ptrdiff_t>& cursor, Scratch& s) const {
        const ByteMap& map = points_.map;
        const int e = rules::blur_margin(blur_);
        const int h = end - first, w = b - a;
        // The picture around the run: 2 pixels for the magnitudes of the neighbours, e for the blur.
        int rows = h + 4 + 2 * e, cols = w + 4 + 2 * e;
        const int top = first + points_.first - 2 - e, left = a + points_.first - 2 - e;
        const std::size_t size = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
        if (s.pixels.size() < size) s.pixels.resize(size), s.ping.resize(size), s.pong.resize(size);
        for (int y = 0; y < rows; ++y) read_row(top + y, left, cols, s.pixels.data() + std::ptrdiff_t{y} * cols);
        const float* in = s.pixels.data();
        float *ping = s.ping.data(), *pong = s.pong.data();
        for (int pass = 0; pass < blur_; ++pass) {
            k_.blur_rows(in, cols, ping, cols - 4, rows - 4, cols - 4, weights_.data());
            rows -= 4;
            cols -= 4;
            in = ping;
            std::swap(ping, pong);
        }
        // `in`: blurred rows first - 2 .. end + 1, columns a - 2 .. b + 1. Magnitudes: rows
        // first - 1 .. end, columns a - 1 .. b.
        const int mcols = w + 2;
        s.magnitude.resize(static_cast<std::size_t>(h + 2) * static_cast<std::size_t>(mcols));
        for (int y = 0; y < h + 2; ++y)
            k_.gradient_row(in + std::ptrdiff_t{y} * cols, in + std::ptrdiff_t{y + 1} * cols,
                            in + std::ptrdiff_t{y + 2} * cols, s.magnitude.data() + std::ptrdiff_t{y} * mcols,
                            nullptr, mcols, {kernels::no_largest, false});
        s.columns.resize(static_cast<std::size_t>(w));
        s.offsets.resize(2 * static_cast<std::size_t>(w));
        for (int i = first; i < end; ++i) {
            const std::uint8_t* row = map.data.get() + std::ptrdiff_t{i} * map.cols;
            int count = 0;
            for_each_edge(row + a, b - a, [&](int j) { s.columns[static_cast<std::size_t>(count++)] = j + 1; });
            if (count == 0) continue;
            const int y = i - first;
            const std::array<const float*, 3> blurred = {in + std::ptrdiff_t{y + 1} * cols + 1,
                                                         in + std::ptrdiff_t{y + 2} * cols + 1,
                                                         in + std::ptrdiff_t{y + 3} * cols + 1};
            const std::array<const float*, 3> magnitude = {s.magnitude.data() + std::ptrdiff_t{y} * mcols,
                                                           s.magnitude.data() + std::ptrdiff_t{y + 1} * mcols,
                                                           s.magnitude.data() + std::ptrdiff_t{y + 2} * mcols};
            k_.locate_row(blurred.data(), magnitude.data(), s.columns.data(), count, s.offsets.data());
            float* out = points_.positions.data() + 2 * cursor[static_cast<std::size_t>(y)];
            const float r = static_cast<float>(i + points_.first);
            for (int n = 0; n < count; ++n) {
                out[2 * n] = r + s.offsets[2 * static_cast<std::size_t>(n)];
                out[2 * n + 1] = static_cast<float>(a - 1 + s.columns[static_cast<std::size_t>(n)] + points_.first) +
                                 s.offsets[2 * static_cast<std::size_t>(n) + 1];
            }
            cursor[static_cast<std::size_t>(y)] += count;
        }
    }

    // `count` values of picture row r from column `left`, mirrored beyond the picture.
    void read_row(int r, int left, int count, float* out) const {
        const Pixel* in = image_.data + static_cast<std::ptrdiff_t>(schedules::reflect_101(r, image_.rows)) * image_.stride;
        if (left >= 0 && left + count <= image_.cols) {
            if constexpr (std::is_same_v<Pixel, float>)
                std::copy_n(in + left, count, out);
            else
                k_.widen_row(in + left, out, count);
            return;
        }
        for (int c = 0; c < count; ++c) out[c] = static_cast<float>(in[schedules::reflect_101(left + c, image_.cols)]);
    }

    GrayImage<Pixel> image_;
    int blur_;
    const kernels::KernelTable& k_;
    std::array<float, 25> weights_;
    EdgePoints& points_;
    const std::vector<std::ptrdiff_t>& starts_;
};

template <typename Pixel>
EdgePoints locate(GrayImage<Pixel> image, const CannySettings& given) {
    CannySettings settings = given;
    settings.framed = false;
    EdgePoints points;
    points.map = canny_bytes(image, settings, 1);
    points.first = settings.border == Border::reflect101 ? 0 : rules::margin(settings.blur);
    const int rows = points.map.rows, cols = points.map.cols;
    const int bands = (rows + band_rows - 1) / band_rows;
    // Where each row's positions start, from the edge pixels of the rows before it.
    std::vector<std::ptrdiff_t> starts(static_cast<std::size_t>(rows) + 1, 0);
    schedules::parallel_for(bands, settings.threads, [&](int band, int) {
        for (int i = band * band_rows; i < std::min(rows, (band + 1) * band_rows); ++i) {
            const std::uint8_t* row = points.map.data.get() + std::ptrdiff_t{i} * cols;
            std::ptrdiff_t count = 0;
            for_each_edge(row, cols, [&](int) { ++count; });
            starts[static_cast<std::size_t>(i) + 1] = count;
        }
    });
    for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
    points.positions.resize(2 * static_cast<std::size_t>(starts.back()));
    if (starts.back() == 0) return points;
    std::vector<Scratch> scratch(static_cast<std::size_t>(std::max(1, std::min(settings.threads, schedules::usable_cores()))));
    const Locator<Pixel> locator(image, settings, points, starts);
    schedules::parallel_for(bands, settings.threads, [&](int band, int worker) {
        locator.band(band * band_rows, std::min(rows, (band + 1) * band_rows), scratch[static_cast<std::size_t>(worker)]);
    });
    return points;
}

}  // namespace

EdgePoints edge_points(GrayImage<std::uint8_t> image, const CannySettings& settings) { return locate(image, settings); }

EdgePoints edge_points(GrayImage<float> image, const CannySettings& settings) { return locate(image, settings); }

}  // namespace imaging
