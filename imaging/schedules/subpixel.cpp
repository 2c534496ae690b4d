// Sub-pixel edge positions: canny's map first, then bands of rows in which the blur and the
// gradient are computed again only over the runs of columns that hold edge pixels.
#include "imaging/schedules/subpixel.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "imaging/detector_rules.hpp"
#include "imaging/edge_refinement.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/kernels/weights.hpp"
#include "imaging/schedules/borders.hpp"
#include "imaging/schedules/thread_pool.hpp"

namespace imaging {

namespace {

// Bands of 32 rows: the blur's halo of 4 + 2 * blur_margin rows costs a third as much again, not
// half (3840x2160 on 15 cores: 0.3 ms less than bands of 16).
constexpr int band_rows = 32;
// Edge columns closer than this share one run: recomputing the gap costs less than the run's
// sides.
constexpr int run_gap = 16;

// Calls f(j) for each nonzero byte j of row[0 .. cols), in order, skipping eight zero bytes at
// a time: edge pixels are few.
template <typename F>
void for_each_edge(const std::uint8_t* row, int cols, F f) {
    int j = 0;
    // The word is loaded with memcpy because row + j need not be aligned for eight bytes. Only
    // whole words inside the row are read; the loop below takes the last 0 to 7 columns.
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

// An edge map (nonzero bytes on edges) over a picture: the picture's pixel under map pixel (0, 0)
// as the locator reads it, and that pixel's coordinates in the positions.
struct MapView {
    // The map is borrowed and must outlive the view. Picture coordinates say where to read pixels,
    // output coordinates what to report; they differ for a tile, whose block has its own origin.
    const std::uint8_t* data;
    std::ptrdiff_t stride;
    int rows, cols;
    int picture_row, picture_col;
    int out_row, out_col;

    const std::uint8_t* row(int i) const { return data + std::ptrdiff_t{i} * stride; }
};

struct Scratch {
    UnsetVector<float> pixels, ping, pong, magnitude, located;
    UnsetVector<int> columns;
    UnsetVector<std::uint8_t> used;
};

template <typename Pixel>
class Locator {
  public:
    Locator(GrayImage<Pixel> image, int blur, const MapView& map, Located& out, const std::vector<std::ptrdiff_t>& starts)
        : image_(image), blur_(blur), k_(kernels::active()), weights_(kernels::gaussian_kernel_values()), map_(map),
          out_(out), starts_(starts) {}

    // Map rows [first, end).
    void band(int first, int end, Scratch& s) const {
        const MapView& map = map_;
        // Marks each column that holds an edge in at least one row of the band; the runs are cut
        // from this union.
        s.used.assign(static_cast<std::size_t>(map.cols), 0);
        for (int i = first; i < end; ++i)
            for_each_edge(map.row(i), map.cols, [&](int j) { s.used[static_cast<std::size_t>(j)] = 1; });
        // The next free place in each row's part of the positions, counted in edge pixels. Runs go
        // from left to right and each moves the cursor on, which keeps a row's positions in column
        // order.
        std::vector<std::ptrdiff_t> cursor(starts_.begin() + first, starts_.begin() + end);
        for (int a = 0; a < map.cols;) {
            if (!s.used[static_cast<std::size_t>(a)]) {
                ++a;
                continue;
            }
            // Extends the run while the next used column is at most run_gap beyond the last one.
            // With columns 5, 20 and 40 used, 20 joins 5, but 40 is 20 columns further: the runs
            // are [5, 21) and [40, 41).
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
        const MapView& map = map_;
        const int e = rules::blur_margin(blur_);
        const int h = end - first, w = b - a;
        // The picture around the run: 2 pixels for the magnitudes of the neighbours, e for the blur.
        int rows = h + 4 + 2 * e, cols = w + 4 + 2 * e;
        const int top = first + map.picture_row - 2 - e, left = a + map.picture_col - 2 - e;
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
        s.located.resize(4 * static_cast<std::size_t>(w));
        for (int i = first; i < end; ++i) {
            const std::uint8_t* row = map.row(i);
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
            k_.locate_row(blurred.data(), magnitude.data(), s.columns.data(), count, s.located.data());
            const std::size_t at = static_cast<std::size_t>(cursor[static_cast<std::size_t>(y)]);
            std::int64_t* pixels = out_.pixels.data() + 2 * at;
            for (int n = 0; n < count; ++n) {
                pixels[2 * n] = std::int64_t{i} + map.out_row;
                pixels[2 * n + 1] = std::int64_t{a} - 1 + s.columns[static_cast<std::size_t>(n)] + map.out_col;
            }
            std::copy_n(s.located.data(), 4 * static_cast<std::size_t>(count), out_.located.data() + 4 * at);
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
                widen(k_, in + left, out, count);
            return;
        }
        for (int c = 0; c < count; ++c) out[c] = static_cast<float>(in[schedules::reflect_101(left + c, image_.cols)]);
    }

    GrayImage<Pixel> image_;
    int blur_;
    const kernels::KernelTable& k_;
    std::array<float, 25> weights_;
    MapView map_;
    Located& out_;
    const std::vector<std::ptrdiff_t>& starts_;
};

// The edge pixels of `map` over `image`, located, in row-major order.
template <typename Pixel>
Located locate(GrayImage<Pixel> image, int blur, int threads, const MapView& map) {
    const int bands = (map.rows + band_rows - 1) / band_rows;
    // Where each row's positions start, from the edge pixels of the rows before it.
    std::vector<std::ptrdiff_t> starts(static_cast<std::size_t>(map.rows) + 1, 0);
    schedules::parallel_for(bands, threads, [&](int band, int) {
        for (int i = band * band_rows; i < std::min(map.rows, (band + 1) * band_rows); ++i) {
            std::ptrdiff_t count = 0;
            for_each_edge(map.row(i), map.cols, [&](int) { ++count; });
            starts[static_cast<std::size_t>(i) + 1] = count;
        }
    });
    for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
    Located out;
    out.pixels.resize(2 * static_cast<std::size_t>(starts.back()));
    out.located.resize(4 * static_cast<std::size_t>(starts.back()));
    if (starts.back() == 0) return out;
    std::vector<Scratch> scratch(static_cast<std::size_t>(std::max(1, std::min(threads, schedules::usable_cores()))));
    const Locator<Pixel> locator(image, blur, map, out, starts);
    schedules::parallel_for(bands, threads, [&](int band, int worker) {
        locator.band(band * band_rows, std::min(map.rows, (band + 1) * band_rows), scratch[static_cast<std::size_t>(worker)]);
    });
    return out;
}

template <typename Pixel>
EdgePoints whole_picture(GrayImage<Pixel> image, const CannySettings& given) {
    CannySettings settings = given;
    settings.framed = false;
    EdgePoints points;
    points.map = canny_bytes(image, settings, 1);
    points.first = settings.border == Border::reflect101 ? 0 : rules::margin(settings.blur);
    const MapView map{points.map.data(), points.map.cols, points.map.rows, points.map.cols,
                      points.first,          points.first,    points.first,    points.first};
    const Located located = locate(image, settings.blur, settings.threads, map);
    const std::size_t count = located.pixels.size() / 2;
    points.positions.resize(2 * count);
    refine_positions({located.pixels.data(), located.located.data(), count}, settings.blur, settings.threads, 0, count,
                     points.positions.data());
    return points;
}

}  // namespace

template <typename Pixel>
EdgePoints edge_points(GrayImage<Pixel> image, const CannySettings& settings) {
    return whole_picture(image, settings);
}

template EdgePoints edge_points(GrayImage<std::uint8_t>, const CannySettings&);
template EdgePoints edge_points(GrayImage<std::uint16_t>, const CannySettings&);
template EdgePoints edge_points(GrayImage<float>, const CannySettings&);

template <typename Pixel>
TilePoints tile_points(GrayImage<Pixel> block, const tiles::Place& place, const CannySettings& settings,
                       tiles::Scaling scaling, const std::uint8_t* reached, int origin_row, int origin_col) {
    const tensor::Tensor<float> edges = tiles::edges(block, place, settings, scaling, reached);
    const int rows = place.end_row - place.first_row, cols = place.end_col - place.first_col;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    TilePoints points;
    points.counts.assign(static_cast<std::size_t>(rows), 0);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const bool on = edges.data[std::ptrdiff_t{i} * cols + j] != 0.0f;
            bytes[static_cast<std::size_t>(i) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(j)] = on;
            points.counts[static_cast<std::size_t>(i)] += on;
        }
    // The block starts with the ring row (and column) before the tile, where there is one.
    const int margin = rules::margin(settings.blur);
    const MapView map{bytes.data(),
                      cols,
                      rows,
                      cols,
                      place.first_row - std::max(place.first_row - 1, 0) + margin,
                      place.first_col - std::max(place.first_col - 1, 0) + margin,
                      place.first_row + origin_row,
                      place.first_col + origin_col};
    Located located = locate(block, settings.blur, 1, map);
    points.pixels = std::move(located.pixels);
    points.located = std::move(located.located);
    return points;
}

template TilePoints tile_points(GrayImage<std::uint8_t>, const tiles::Place&, const CannySettings&, tiles::Scaling,
                                const std::uint8_t*, int, int);
template TilePoints tile_points(GrayImage<std::uint16_t>, const tiles::Place&, const CannySettings&, tiles::Scaling,
                                const std::uint8_t*, int, int);
template TilePoints tile_points(GrayImage<float>, const tiles::Place&, const CannySettings&, tiles::Scaling,
                                const std::uint8_t*, int, int);

}  // namespace imaging
