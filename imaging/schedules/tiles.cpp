// The tile schedule: each pass recomputes the tile's magnitudes from its gray levels, the blur
// walked down the tile a few rows at a time, so that nothing of the size of the picture is kept.
#include "imaging/schedules/tiles.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "imaging/detector_rules.hpp"
#include "imaging/kernels/linking.hpp"
#include "imaging/schedules/blurred_rows.hpp"
#include "imaging/schedules/suppressed_rows.hpp"
#include "imaging/sobel.hpp"

namespace imaging::tiles {

using Tensor = tensor::Tensor<float>;
using kernels::ClassMap;

namespace {

// A buffer that each thread keeps from tile to tile, one per use: its pages are mapped once
// rather than for every tile.
enum Use { blurring, magnitudes, directions, classes };

// Each pair of T and use has its own buffer on each thread, so the blur's floats and the
// magnitudes can be live at once. A second call with the same pair returns the same memory, still
// holding the last tile's values, and a larger count may move it. Callers must write before they
// read and drop older pointers. The buffer grows but never shrinks.
template <typename T, Use use>
T* reused(std::size_t count) {
    thread_local std::vector<T> buffer;
    if (buffer.size() < count) buffer.resize(count);
    return buffer.data();
}

// The magnitudes that a tile's block covers: the tile and the ring around it inside the map.
struct Frame {
    // Positions in the whole edge map, the ends exclusive; subtract first_row or first_col to
    // index the frame's own buffers.
    int first_row, end_row, first_col, end_col;

    int rows() const { return end_row - first_row; }
    int cols() const { return end_col - first_col; }
};

// Checks the tile and the block before a pixel is read, since the row walks below index by these
// sizes without testing them again. An empty tile is refused along with one that leaves the map.
template <typename Pixel>
Frame frame_of(GrayImage<Pixel> block, const Place& p, int blur) {
    if (blur < 1) throw std::invalid_argument("tile: blur must be >= 1");
    if (p.map_rows < 1 || p.map_cols < 1 || p.first_row < 0 || p.end_row > p.map_rows ||
        p.first_row >= p.end_row || p.first_col < 0 || p.end_col > p.map_cols || p.first_col >= p.end_col)
        throw std::invalid_argument("tile: rows [" + std::to_string(p.first_row) + ", " +
                                    std::to_string(p.end_row) + ") and columns [" + std::to_string(p.first_col) +
                                    ", " + std::to_string(p.end_col) + ") are not a tile of a " +
                                    rules::size_text(p.map_rows, p.map_cols) + " edge map");
    // The ring is cut at the map's edge: in a map of 300 rows, tile rows [100, 200) give frame
    // rows [99, 201), but tile rows [0, 100) give [0, 101).
    const Frame f{std::max(p.first_row - 1, 0), std::min(p.end_row + 1, p.map_rows), std::max(p.first_col - 1, 0),
                  std::min(p.end_col + 1, p.map_cols)};
    // The margin is there on both sides even at the map's edge, where only the ring is cut, so the
    // block's size must match exactly.
    const int halo = 2 * rules::margin(blur);
    if (block.rows != f.rows() + halo || block.cols != f.cols() + halo)
        throw std::invalid_argument("tile: the block of gray levels is " + rules::size_text(block.rows, block.cols) +
                                    ", the tile needs " + rules::size_text(f.rows() + halo, f.cols() + halo));
    return f;
}

// The blur walked down rows [0, count) of a block, in the thread's reused scratch.
template <typename Pixel>
schedules::BlurredRowWalk<Pixel> blurred_rows(GrayImage<Pixel> block, int blur, int count) {
    using Walk = schedules::BlurredRowWalk<Pixel>;
    // The scratch size and the walk must be given the same blur and chunk, or the walk would not
    // fit its buffer.
    constexpr int chunk = Walk::shared_chunk;
    return Walk(block, 0, blur, chunk, reused<float, blurring>(Walk::scratch_floats(block.cols, blur, 0, chunk)), 0,
                count);
}

// Unscaled magnitudes of a frame, row-major, with their directions when asked for, and the
// largest of them; in the thread's reused buffers, until the next tile.
struct Gradient {
    // Borrowed from reused(), not owned: the next Gradient built on this thread writes over the
    // same memory. Only size and largest, held by value, outlive that.
    float* magnitude;
    std::uint8_t* directions;
    std::size_t size;
    // A running value that the row kernels take and return, so it starts from no_largest and
    // covers the whole frame, ring included, before any scaling.
    kernels::Largest largest{kernels::no_largest, false};

    // Inside this class the plain name directions means the member, hence Use::directions for the
    // buffer. Without directions the pointer stays null and must not be offset.
    Gradient(const Frame& f, bool with_directions)
        : magnitude(reused<float, magnitudes>(static_cast<std::size_t>(f.rows()) * static_cast<std::size_t>(f.cols()))),
          directions(with_directions ? reused<std::uint8_t, Use::directions>(static_cast<std::size_t>(f.rows()) *
                                                                             static_cast<std::size_t>(f.cols()))
                                     : nullptr),
          size(static_cast<std::size_t>(f.rows()) * static_cast<std::size_t>(f.cols())) {}
};

// Three neighbouring blurred rows make one row of magnitudes, so f.rows() + 2 blurred rows fill
// the frame exactly: a frame of 102 rows walks 104.
template <typename Pixel>
Gradient fast_gradient(GrayImage<Pixel> block, const Frame& f, int blur, bool directions) {
    const kernels::KernelTable& k = kernels::active();
    const int cols = f.cols();
    Gradient g(f, directions);
    const auto gradient_row = [&](int i, const float* up, const float* mid, const float* down) {
        const std::ptrdiff_t at = std::ptrdiff_t{i} * cols;
        g.largest = k.gradient_row(up, mid, down, g.magnitude + at, directions ? g.directions + at : nullptr, cols,
                                   g.largest);
    };
    blurred_rows(block, blur, f.rows() + 2).each_window(gradient_row);
    return g;
}

// The literal conv sums over the whole blurred block at once: the rare route of pictures that
// hold infinities or NaN.
template <typename Pixel>
Gradient literal_gradient(GrayImage<Pixel> block, const Frame& f, int blur, bool directions) {
    const kernels::KernelTable& k = kernels::active();
    // sobel_responses takes a whole image, so here the blurred rows are gathered first. The 3x3
    // kernels then take one pixel off each side, which brings (rows + 2) x (cols + 2) back to the
    // frame's size and lets g.size values be copied below.
    Tensor blurred(f.rows() + 2, f.cols() + 2, tensor::uninitialized);
    blurred_rows(block, blur, f.rows() + 2).each_row([&](int b, const float* row) {
        std::copy_n(row, f.cols() + 2, blurred.data + std::ptrdiff_t{b} * (f.cols() + 2));
    });
    const SobelResponses responses = sobel_responses(blurred);
    const Tensor magnitude = magnitude_of(responses);
    Gradient g(f, directions);
    std::copy_n(magnitude.data, g.size, g.magnitude);
    if (directions) k.direction_row(responses.gx.data, responses.gy.data, g.directions, magnitude.length());
    g.largest = k.largest_of_row(g.magnitude, magnitude.length(), g.largest);
    return g;
}

// Both routes leave the same layout in the same buffers, so callers need not know which one ran.
template <typename Pixel>
Gradient gradient(Route route, GrayImage<Pixel> block, const Frame& f, int blur, bool directions) {
    return route == Route::fast ? fast_gradient(block, f, blur, directions)
                                : literal_gradient(block, f, blur, directions);
}

// The largest magnitude of the tile's own pixels.
kernels::Largest largest_in_tile(const Gradient& g, const Frame& f, const Place& p) {
    const kernels::KernelTable& k = kernels::active();
    // Ring pixels belong to neighbouring tiles and are skipped. For a tile that starts at row 100
    // and column 100, the frame starts at 99, so the first value read is at 1 * f.cols() + 1.
    kernels::Largest largest{kernels::no_largest, false};
    for (int i = p.first_row; i < p.end_row; ++i)
        largest = k.largest_of_row(
            g.magnitude + std::ptrdiff_t{i - f.first_row} * f.cols() + (p.first_col - f.first_col),
            p.end_col - p.first_col, largest);
    return largest;
}

// The tile's class map, in the thread's reused buffer.
class TileClasses {
public:
    // Linked inside the tile when `link`; otherwise just classified.
    template <typename Pixel>
    TileClasses(GrayImage<Pixel> block, const Place& p, const CannySettings& s, Scaling scaling, bool link)
        : rows_(p.end_row - p.first_row), cols_(p.end_col - p.first_col),
          map_{reused<std::uint8_t, classes>(static_cast<std::size_t>(rows_ + 2) * static_cast<std::size_t>(cols_ + 2)),
               cols_ + 2, rows_, cols_} {
        // The buffer still holds the previous tile's classes. Clearing the extra row and column on
        // each side as well keeps a suppressed rim around the tile, so that a chain cannot
        // continue past its border.
        std::fill_n(map_.data, static_cast<std::size_t>(rows_ + 2) * static_cast<std::size_t>(cols_ + 2),
                    std::uint8_t{kernels::suppressed});
        const Frame f = frame_of(block, p, s.blur);
        const kernels::KernelTable& k = kernels::active();
        const bool along = s.suppression == Suppression::along_gradient;
        const Gradient g = gradient(scaling.route, block, f, s.blur, along);
        const int frame_cols = f.cols();
        // The whole frame is scaled in place, ring included, because suppression compares the
        // tile's outer pixels with their neighbours there. After this g.magnitude is scaled while
        // g.largest is not.
        k.scale_row(g.magnitude, g.magnitude, static_cast<int>(g.size), scaling.factor);
        // One row is enough: every row is given this same buffer, and classify moves its result
        // into the class map before the next one overwrites it.
        std::vector<float> suppressed(static_cast<std::size_t>(frame_cols));
        auto scaled = [&](int i) { return g.magnitude + std::ptrdiff_t{i - f.first_row} * frame_cols; };
        auto directions = [&](int i) {
            return along ? g.directions + std::ptrdiff_t{i - f.first_row} * frame_cols : nullptr;
        };
        // The suppressed row is as wide as the frame, so classification starts past the ring
        // column on the left: one value in, or none where the tile begins at the map's first
        // column.
        auto classify = [&](int i, const float* row) {
            k.classify_row(row + (p.first_col - f.first_col), map_.row(i - p.first_row), cols_, scaling.low,
                            scaling.high);
        };
        schedules::suppress_rows(k, p.first_row, p.end_row, p.map_rows, p.map_cols, frame_cols, scaled, directions,
                                 [&](int) { return suppressed.data(); }, classify);
        // border() needs the weak pixels still unlinked so that it can number their chains;
        // edges() asks for the links.
        if (link) kernels::link_stripe(map_, 0, rows_);
    }

    const ClassMap& map() const { return map_; }
    int rows() const { return rows_; }
    int cols() const { return cols_; }
    std::size_t ring_size() const { return 2 * static_cast<std::size_t>(rows_) + 2 * static_cast<std::size_t>(cols_); }

    std::uint8_t& at(int r, int c) { return map_.row(r)[c]; }
    // Counted from the start of the buffer, rim included; pixel_of_offset undoes it.
    std::ptrdiff_t offset(int r, int c) const { return map_.row(r) + c - map_.data; }

    // Calls visit(r, c) for the pixels of the border, in the order of the ring.
    template <typename Visit>
    void for_each_ring_pixel(Visit visit) const {
        // This order, top, bottom, left, right, is shared with for_each_slot, pixel_of_slot and
        // the caller's reached bytes; a change to one must be made in all. Corners are visited
        // twice, and in a tile of one row the top and bottom passes cover the same pixels.
        for (int c = 0; c < cols_; ++c) visit(0, c);
        for (int c = 0; c < cols_; ++c) visit(rows_ - 1, c);
        for (int r = 0; r < rows_; ++r) visit(r, 0);
        for (int r = 0; r < rows_; ++r) visit(r, cols_ - 1);
    }

    // Calls at(slot) for each place of pixel (r, c) in the ring.
    template <typename At>
    void for_each_slot(int r, int c, At at) const {
        // The tests are independent because a pixel can own several slots. In a tile of 3 rows and
        // 4 columns, corner (0, 3) has slot 3 in the top row and slot 2 * 4 + 3 + 0 = 11 in the
        // right column.
        if (r == 0) at(static_cast<std::size_t>(c));
        if (r == rows_ - 1) at(static_cast<std::size_t>(cols_) + c);
        if (c == 0) at(2 * static_cast<std::size_t>(cols_) + r);
        if (c == cols_ - 1) at(2 * static_cast<std::size_t>(cols_) + rows_ + r);
    }

    // The reverse of for_each_slot. With 3 rows and 4 columns, slot 9 is past the 8 slots of the
    // top and bottom rows and below 11, so it is row 1 of the left column.
    std::array<int, 2> pixel_of_slot(std::size_t slot) const {
        const auto cols = static_cast<std::size_t>(cols_), rows = static_cast<std::size_t>(rows_);
        if (slot < cols) return {0, static_cast<int>(slot)};
        if (slot < 2 * cols) return {rows_ - 1, static_cast<int>(slot - cols)};
        if (slot < 2 * cols + rows) return {static_cast<int>(slot - 2 * cols), 0};
        return {static_cast<int>(slot - 2 * cols - rows), cols_ - 1};
    }

    // The 1 taken off each part is the rim. With 4 columns the stride is 6, so pixel (1, 2) lies
    // at 2 * 6 + 3 = 15, and 15 / 6 - 1 = 1, 15 % 6 - 1 = 2 give it back.
    std::array<int, 2> pixel_of_offset(std::ptrdiff_t at) const {
        return {static_cast<int>(at / map_.stride) - 1, static_cast<int>(at % map_.stride) - 1};
    }

private:
    // Declared before map_, whose initializer uses both; members are initialized in this order.
    int rows_, cols_;
    ClassMap map_;
};

}  // namespace

// The largest value must be that of the whole map, and each tile must get the same result, or
// classes would not agree across tile borders. A largest magnitude of 510 gives a factor of 0.5.
Scaling scaling(Route route, float largest, const CannySettings& settings) {
    const rules::Thresholds applied = rules::applied_thresholds(settings.low, settings.high, largest, settings.unscaled);
    return {route, rules::scale_factor(largest), applied.low, applied.high};
}

template <typename Pixel>
Largest largest(GrayImage<Pixel> block, const Place& place, int blur) {
    const Frame f = frame_of(block, place, blur);
    const Gradient fast = fast_gradient(block, f, blur, false);
    // Taken before the literal route may run, since that route reuses the buffers fast points
    // into.
    Largest result{largest_in_tile(fast, f, place), {}};
    // Judged on the frame's largest, ring included. The second, slower gradient is computed only
    // when this fails; otherwise both results are the same value.
    const bool exact = rules::fast_route_exact(fast.largest, place.map_rows, place.map_cols);
    result.literal = exact ? result.fast : largest_in_tile(literal_gradient(block, f, blur, false), f, place);
    return result;
}

template <typename Pixel>
Border border(GrayImage<Pixel> block, const Place& place, const CannySettings& settings, Scaling scaling) {
    // Only the chains that touch the border are walked, each once, weak and strong pixels
    // alike: a chain that meets a strong pixel is an edge.
    TileClasses tile(block, place, settings, scaling, false);
    Border result{std::vector<std::int32_t>(tile.ring_size(), 0), 0};
    std::vector<std::ptrdiff_t> pending;
    std::vector<std::array<int, 2>> on_ring;
    tile.for_each_ring_pixel([&](int r, int c) {
        const std::uint8_t v = tile.at(r, c);
        // This test is also what keeps a chain from being numbered again at its other border
        // pixels or at a corner's second visit, so it relies on flood_from changing the class of
        // the pixels it takes.
        if (v != kernels::weak && v != kernels::strong) return;
        // The border pixels are collected first and labelled afterwards, because whether the chain
        // is an edge is known only when the flood ends. A pixel listed twice would just write the
        // same slots again.
        on_ring.assign(1, {r, c});
        const bool edge = kernels::flood_from(tile.map(), tile.offset(r, c), pending, [&](std::ptrdiff_t at) {
            const auto [row, col] = tile.pixel_of_offset(at);
            if (row == 0 || row == tile.rows() - 1 || col == 0 || col == tile.cols() - 1) on_ring.push_back({row, col});
        });
        // An edge uses up no number, so numbers stay dense: a weak chain, an edge and another weak
        // chain get 1, -1 and 2, and chains ends at 2.
        const std::int32_t chain = edge ? -1 : ++result.chains;
        for (const auto& [row, col] : on_ring)
            tile.for_each_slot(row, col, [&](std::size_t s) { result.ring[s] = chain; });
    });
    return result;
}

template <typename Pixel>
Tensor edges(GrayImage<Pixel> block, const Place& place, const CannySettings& settings, Scaling scaling,
             const std::uint8_t* reached) {
    TileClasses tile(block, place, settings, scaling, true);
    std::vector<std::ptrdiff_t> pending;
    // The slots mean the same pixels as in border() only if place is the same; settings and
    // scaling must match too, or the chains differ.
    for (std::size_t slot = 0; slot < tile.ring_size(); ++slot) {
        if (!reached[slot]) continue;
        const auto [r, c] = tile.pixel_of_slot(slot);
        // Pixels already linked to an edge inside the tile need no seed, and a corner's second
        // slot finds the class set just below, so no pixel is queued twice.
        if (tile.at(r, c) != kernels::weak) continue;
        tile.at(r, c) = kernels::reached;
        pending.push_back(tile.offset(r, c));
    }
    kernels::link_from(tile.map(), pending);
    Tensor result(tile.rows(), tile.cols(), tensor::uninitialized);
    const kernels::KernelTable& k = kernels::active();
    for (int r = 0; r < tile.rows(); ++r)
        k.edge_row(tile.map().row(r), result.data + std::ptrdiff_t{r} * tile.cols(), tile.cols());
    return result;
}

// A union-find over chain numbers that must be distinct across all tiles. Here 0 means the edges,
// while in Border::ring it means no chain and -1 an edge, so the caller has to translate. With 5
// chains and the pairs (3, 4), (2, 4), (0, 2), the parents become 4 to 3, 3 to 2 and 2 to 0, and
// the result is 1, 0, 1, 1, 1.
std::vector<std::uint8_t> joined_to_edges(std::int64_t chains, const std::int64_t* first, const std::int64_t* second,
                                          std::size_t pairs) {
    if (chains < 1) throw std::invalid_argument("joined_to_edges: chain 0 stands for the edges: chains must be >= 1");
    std::vector<std::int64_t> parent(static_cast<std::size_t>(chains));
    std::iota(parent.begin(), parent.end(), std::int64_t{0});
    auto root = [&](std::int64_t c) {
        while (parent[static_cast<std::size_t>(c)] != c) {
            // Points c at its grandparent and steps there. A root is its own parent, so the step
            // cannot run past it.
            std::int64_t& up = parent[static_cast<std::size_t>(c)];
            up = parent[static_cast<std::size_t>(up)];  // halves the path
            c = up;
        }
        return c;
    };
    for (std::size_t p = 0; p < pairs; ++p) {
        // Checked before root() uses the numbers as indexes.
        if (first[p] < 0 || first[p] >= chains || second[p] < 0 || second[p] >= chains)
            throw std::invalid_argument("joined_to_edges: a pair names a chain outside 0 .. " +
                                        std::to_string(chains - 1));
        const std::int64_t a = root(first[p]), b = root(second[p]);
        // The smaller root stays, so chain 0 remains the root of everything joined to it.
        if (a < b) parent[static_cast<std::size_t>(b)] = a;
        if (b < a) parent[static_cast<std::size_t>(a)] = b;
    }
    std::vector<std::uint8_t> joined(static_cast<std::size_t>(chains));
    // Roots are read only after the last pair, since a late pair can join a whole group to chain
    // 0. Entry 0 itself is always 1.
    for (std::int64_t c = 0; c < chains; ++c) joined[static_cast<std::size_t>(c)] = root(c) == 0;
    return joined;
}

// The template bodies live in this source file, so each pixel type that other sources use needs
// its line here for all three passes, or the program fails to link.
template Largest largest(GrayImage<std::uint8_t>, const Place&, int);
template Largest largest(GrayImage<std::uint16_t>, const Place&, int);
template Largest largest(GrayImage<float>, const Place&, int);
template Border border(GrayImage<std::uint8_t>, const Place&, const CannySettings&, Scaling);
template Border border(GrayImage<std::uint16_t>, const Place&, const CannySettings&, Scaling);
template Border border(GrayImage<float>, const Place&, const CannySettings&, Scaling);
template Tensor edges(GrayImage<std::uint8_t>, const Place&, const CannySettings&, Scaling, const std::uint8_t*);
template Tensor edges(GrayImage<std::uint16_t>, const Place&, const CannySettings&, Scaling, const std::uint8_t*);
template Tensor edges(GrayImage<float>, const Place&, const CannySettings&, Scaling, const std::uint8_t*);

}  // namespace imaging::tiles
