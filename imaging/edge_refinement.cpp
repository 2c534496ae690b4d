// A smoothed edge's gradient peaks inside its curve, by about half the smoothing's variance along
// the edge over the radius (a disc of radius 40 drawn 0.03 pixels small), and noise moves each
// pixel's peak on its own. Each position is therefore corrected by the curvature that the
// gradients of its neighbours show, and moved onto the line through its neighbours' positions.
// Every step is a float32 operation in the order written.
#include "imaging/edge_refinement.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "imaging/schedules/thread_pool.hpp"
#include "imaging/unset_vector.hpp"

namespace imaging {

namespace {

constexpr int reach = refinement_reach;
constexpr int fit_reach = 2;
// Neighbours whose gradient turns further from the pixel's belong to another edge (a corner).
constexpr float least_cosine = 0.85f;
// Neighbours whose position lies further from the pixel's line belong to another edge.
constexpr float farthest_across = 2.0f;
constexpr float flat_fit = 1e-3f;
constexpr float diagonal_excess = 0.3f;
constexpr float farthest_move = 1.5f;

struct Point {
    std::int64_t row, col;
    float offset_row, offset_col, normal_row, normal_col;
};

// Four neighbours at a time, in the vectors every x86-64 processor has: the lanes are separate
// float32 operations, the same bits as one at a time.
constexpr std::size_t lanes = 4;
typedef std::int32_t Ints __attribute__((vector_size(lanes * sizeof(std::int32_t))));
typedef std::uint32_t Unsigned __attribute__((vector_size(lanes * sizeof(std::uint32_t))));
typedef float Floats __attribute__((vector_size(lanes * sizeof(float))));

// The points' columns and located values, each in an array of its own, and `pad` zeros after
// the last: a row's points are read four at a time, past its last one.
class Columns {
public:
    static constexpr std::size_t pad = 12;

    // Throws std::invalid_argument unless the pixels are in row-major order without repeats, each
    // within +-2^31.
    Columns(const LocatedPoints& points, int threads)
        : col(array<std::int32_t>(points.count)), offset_row(array<float>(points.count)),
          offset_col(array<float>(points.count)), normal_row(array<float>(points.count)),
          normal_col(array<float>(points.count)) {
        const std::size_t pieces = (points.count + piece - 1) / piece;
        std::vector<Piece> found(pieces);
        schedules::parallel_for(static_cast<int>(pieces), threads, [&](int index, int) {
            const std::size_t from = static_cast<std::size_t>(index) * piece;
            found[static_cast<std::size_t>(index)] = read(points, from, std::min(points.count, from + piece));
        });
        for (const Piece& f : found) {
            if (f.fault) throw std::invalid_argument(f.fault);
            rows.insert(rows.end(), f.rows.begin(), f.rows.end());
            starts.insert(starts.end(), f.starts.begin(), f.starts.end());
        }
        starts.push_back(points.count);
    }

    // The first point of each row first, first + 1, ... (or of a row below it), one search
    // for them all: the rows that hold points are in order, each once.
    template <std::size_t count>
    void row_starts(std::int64_t first, std::array<std::size_t, count>& out) const {
        std::size_t at = static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), first) - rows.begin());
        for (std::size_t r = 0; r < count; ++r) {
            at += at < rows.size() && rows[at] < first + static_cast<std::int64_t>(r);
            out[r] = starts[at];
        }
    }

    UnsetVector<std::int32_t> col;
    UnsetVector<float> offset_row, offset_col, normal_row, normal_col;

private:
    static constexpr std::size_t piece = 8192;

    // Of points [from, to): the rows that start there, where, and the first fault.
    struct Piece {
        std::vector<std::int64_t> rows;
        std::vector<std::size_t> starts;
        const char* fault = nullptr;
    };

    // An array of n values, unset, and `pad` zeros after them.
    template <typename T>
    static UnsetVector<T> array(std::size_t n) {
        UnsetVector<T> values(n + pad);
        std::fill_n(values.data() + n, pad, T{});
        return values;
    }

    Piece read(const LocatedPoints& points, std::size_t from, std::size_t to) {
        constexpr std::int64_t farthest = std::int64_t{1} << 31;
        Piece found;
        for (std::size_t k = from; k < to; ++k) {
            const std::int64_t* b = points.pixels + 2 * k;
            if (b[0] <= -farthest || b[0] >= farthest || b[1] <= -farthest || b[1] >= farthest) {
                found.fault = "refine_positions: a pixel's row or column is beyond +-2^31";
                return found;
            }
            const std::int64_t* a = k > 0 ? points.pixels + 2 * (k - 1) : nullptr;
            if (a && !(a[0] < b[0] || (a[0] == b[0] && a[1] < b[1]))) {
                found.fault = "refine_positions: the edge pixels must be in row-major order, each once";
                return found;
            }
            if (!a || a[0] != b[0]) {
                found.rows.push_back(b[0]);
                found.starts.push_back(k);
            }
            col[k] = static_cast<std::int32_t>(b[1]);
            offset_row[k] = points.located[4 * k];
            offset_col[k] = points.located[4 * k + 1];
            normal_row[k] = points.located[4 * k + 2];
            normal_col[k] = points.located[4 * k + 3];
        }
        return found;
    }

    // The rows that hold points, in order, and where the points of each start.
    std::vector<std::int64_t> rows;
    std::vector<std::size_t> starts;
};

// The edge pixels within reach of one pixel: of each row, dy = -reach .. reach, the first at
// column p.col - reach or beyond and how many lie within reach, the pixel itself among them.
struct Window {
    std::array<std::size_t, 2 * reach + 1> first, count;
};

class Refiner {
public:
    Refiner(const LocatedPoints& points, int blur, int threads)
        : points_(points), columns_(points, threads), bend_(static_cast<float>(16 * blur + 7) / 24.0f) {}

    // The refined (row, column) of points [from, to), row by row: the first edge pixel within
    // reach of each row of neighbours only moves right along a row.
    void refine(std::size_t from, std::size_t to, float* out) const {
        Cursors cursors{};
        Window window{};
        std::int64_t row = 0;
        for (std::size_t k = from; k < to; ++k) {
            const Point p = at(k);
            if (k == from || p.row != row) {
                row = p.row;
                std::array<std::size_t, 2 * reach + 2> starts;
                columns_.row_starts(row - reach, starts);
                std::copy_n(starts.begin(), cursors.at.size(), cursors.at.begin());
                std::copy_n(starts.begin() + 1, cursors.end.size(), cursors.end.begin());
            }
            find(p, cursors, window);
            refine(p, window, out + 2 * (k - from));
        }
    }

private:
    // Of each row of neighbours, dy = -reach .. reach: where its points end, and the first at
    // column p.col - reach or beyond.
    struct Cursors {
        std::array<std::size_t, 2 * reach + 1> at, end;
    };

    // The neighbours of p, row by row: from each row's cursor, the points left of p's reach
    // and those up to its right end are counted apart, four at a time, and the cursor moves past
    // the first.
    void find(const Point& p, Cursors& cursors, Window& window) const {
        const std::int32_t* col = columns_.col.data();
        // Every column lies within +-2^31, so clamping the bounds changes no comparison.
        const Ints lo = Ints{} + static_cast<std::int32_t>(std::max<std::int64_t>(p.col - reach, INT32_MIN));
        const Ints hi = Ints{} + static_cast<std::int32_t>(std::min<std::int64_t>(p.col + reach, INT32_MAX));
        for (std::size_t r = 0; r < cursors.at.size(); ++r) {
            std::size_t& k = cursors.at[r];
            const auto left = static_cast<std::ptrdiff_t>(cursors.end[r]) - static_cast<std::ptrdiff_t>(k);
            const std::size_t passed = leading(col + k, left, [&](Ints c) { return c < lo; });
            const std::size_t upto = leading(col + k, left, [&](Ints c) { return c <= hi; });
            k += passed;
            window.first[r] = k;
            window.count[r] = upto - passed;
        }
    }

    // How many of the columns from `col` on, of which `left` are points of the row, meet `test`
    // before the first that does not, four at a time.
    template <typename Test>
    static std::size_t leading(const std::int32_t* col, std::ptrdiff_t left, Test test) {
        std::size_t met = 0;
        for (;; col += lanes, left -= static_cast<std::ptrdiff_t>(lanes)) {
            const int first = leading_lanes(col, left, test);
            met += static_cast<std::size_t>(first);
            if (first < static_cast<int>(lanes)) return met;
        }
    }

    template <typename Test>
    static int leading_lanes(const std::int32_t* col, std::ptrdiff_t left, Test test) {
        const auto limit = static_cast<std::int32_t>(std::clamp<std::ptrdiff_t>(left, 0, lanes));
        const Ints met = test(load<Ints>(col)) & (lane_numbers() < limit);
#if defined(__SSE2__)
        // The lanes that meet it come first: count the ones below the first zero.
        return __builtin_ctz(~static_cast<unsigned>(_mm_movemask_ps(reinterpret_cast<__m128>(met))));
#else
        int first = 0;
        while (first < static_cast<int>(lanes) && met[first]) ++first;
        return first;
#endif
    }

    static Ints lane_numbers() {
        Ints lane{};
        for (std::size_t l = 0; l < lanes; ++l) lane[l] = static_cast<std::int32_t>(l);
        return lane;
    }

    template <typename V, typename T>
    static V load(const T* from) {
        V v;
        std::memcpy(&v, from, sizeof v);
        return v;
    }

    template <typename V, typename T>
    static void store(T* to, V v) {
        std::memcpy(to, &v, sizeof v);
    }

    void refine(const Point& p, const Window& window, float* out) const {
        float row = p.offset_row, col = p.offset_col;
        if (p.normal_row != 0.0f || p.normal_col != 0.0f) {
            Close close;
            const float kappa = curvature(p, window, close);
            const float across = fitted_across(close, kappa);
            const float ax = p.normal_col < 0.0f ? -p.normal_col : p.normal_col;
            const float ay = p.normal_row < 0.0f ? -p.normal_row : p.normal_row;
            const float k_ratio = std::min(ax, ay) / std::max(ax, ay);
            const float c = bend_ + diagonal_excess * (k_ratio * (2.0f - k_ratio));
            const float shift = across - c * kappa;
            const float r = p.offset_row + shift * p.normal_row, q = p.offset_col + shift * p.normal_col;
            if (r >= -farthest_move && r <= farthest_move && q >= -farthest_move && q <= farthest_move) {
                row = r;
                col = q;
            }
        }
        out[0] = static_cast<float>(p.row) + row;
        out[1] = static_cast<float>(p.col) + col;
    }

    Point at(std::size_t k) const {
        const float* l = points_.located + 4 * k;
        return {points_.pixels[2 * k], points_.pixels[2 * k + 1], l[0], l[1], l[2], l[3]};
    }

    // The sums below skip a neighbour by adding +0 in its place: a sum that starts at +0 is never
    // -0, so adding +0 leaves its bits as they are. So the terms are computed four neighbours at
    // a time, those past the last (or skipped) made +0, and then added one by one in order.

    // Points k .. k + 3, in row p.row + dy, of which the first `left` are p's neighbours: their
    // position less p's along (t) and across (n) p's edge, the ring of p's neighbours they lie
    // on, and whether they belong to p's edge.
    struct Block {
        Floats along, across, normal_row, normal_col;
        Ints ring, same;
    };

    Block block(const Point& p, int dy, std::size_t k, std::size_t left) const {
        const Columns& c = columns_;
        Block b;
        // Unsigned, so that the lanes past the row's points cannot overflow.
        const Ints dx = reinterpret_cast<Ints>(load<Unsigned>(c.col.data() + k) - static_cast<std::uint32_t>(p.col));
        b.normal_row = load<Floats>(c.normal_row.data() + k);
        b.normal_col = load<Floats>(c.normal_col.data() + k);
        const Floats dr = (static_cast<float>(dy) + load<Floats>(c.offset_row.data() + k)) - p.offset_row;
        const Floats dc = (__builtin_convertvector(dx, Floats) + load<Floats>(c.offset_col.data() + k)) - p.offset_col;
        b.along = -p.normal_col * dr + p.normal_row * dc;
        b.across = p.normal_row * dr + p.normal_col * dc;
        const Ints adx = dx < 0 ? reinterpret_cast<Ints>(Unsigned{} - reinterpret_cast<Unsigned>(dx)) : dx;
        const int ady = dy < 0 ? -dy : dy;
        b.ring = adx > ady ? adx : Ints{} + ady;
        b.same = (b.normal_row * p.normal_row + b.normal_col * p.normal_col >= least_cosine) &
                 (lane_numbers() < static_cast<std::int32_t>(std::min<std::size_t>(left, lanes)));
        return b;
    }

    // f(block, how many of its lanes are neighbours, dy) for p's neighbours within `r` <= reach
    // rows and columns, row by row, each row from left to right.
    template <typename F>
    void for_blocks(const Point& p, const Window& window, int r, F f) const {
        // The rows that hold neighbours, listed without a branch that goes either way.
        std::array<int, 2 * reach + 1> rows;
        std::size_t held = 0;
        for (int dy = -r; dy <= r; ++dy) {
            rows[held] = dy;
            held += window.count[static_cast<std::size_t>(dy + reach)] != 0;
        }
        for (std::size_t n = 0; n < held; ++n) {
            const int dy = rows[n];
            const std::size_t first = window.first[static_cast<std::size_t>(dy + reach)];
            const std::size_t count = window.count[static_cast<std::size_t>(dy + reach)];
            for (std::size_t t = 0; t < count; t += lanes)
                f(block(p, dy, first + t, count - t), std::min<std::size_t>(count - t, lanes), dy);
        }
    }

    static Floats where(Ints mask, Floats x) { return reinterpret_cast<Floats>(mask & reinterpret_cast<Ints>(x)); }

    // The sums below skip a neighbour by adding +0 in its place: a sum that starts at +0 is never
    // -0, so adding +0 leaves its bits as they are. So the terms are computed four neighbours at
    // a time without a branch, those skipped made +0, and then added one by one in order.
    static constexpr std::size_t most = (2 * reach + 1) * (2 * reach + 1) + lanes;

    // The neighbours within fit_reach rows, one after another as the sums take them: their
    // position along and across p's edge, and whether they lie within fit_reach columns on p's edge.
    static constexpr std::size_t most_close = (2 * fit_reach + 1) * (2 * reach + 1) + lanes;
    struct Close {
        std::array<float, most_close> along, across;
        std::array<std::int32_t, most_close> fits;
        std::size_t count = 0;
    };

    // How fast the gradient turns along the edge: the least-squares slope, weighted by closeness,
    // of the neighbours' turn -(n_q . t) over their distance along the edge (1 / the radius, > 0
    // when the centre of the curve lies on the gradient's side). The close neighbours go to
    // `close` on the way.
    float curvature(const Point& p, const Window& window, Close& close) const {
        std::array<float, most> uu, us;
        std::size_t count = 0;
        for_blocks(p, window, reach, [&](const Block& b, std::size_t lanes_used, int dy) {
            const Floats w = (static_cast<float>(reach + 1) - __builtin_convertvector(b.ring, Floats)) /
                             static_cast<float>(reach + 1);
            const Floats s = -(b.normal_row * -p.normal_col + b.normal_col * p.normal_row);
            store(uu.data() + count, where(b.same, (w * b.along) * b.along));
            store(us.data() + count, where(b.same, (w * b.along) * s));
            count += lanes_used;
            if (dy >= -fit_reach && dy <= fit_reach) {
                store(close.along.data() + close.count, b.along);
                store(close.across.data() + close.count, b.across);
                store(close.fits.data() + close.count, b.same & (b.ring <= fit_reach));
                close.count += lanes_used;
            }
        });
        // The fit reads its last block whole.
        store(close.along.data() + close.count, Floats{});
        store(close.across.data() + close.count, Floats{});
        store(close.fits.data() + close.count, Ints{});
        float suu = 0.0f, sus = 0.0f;
        for (std::size_t i = 0; i < count; ++i) {
            suu = suu + uu[i];
            sus = sus + us[i];
        }
        return suu > 0.0f ? sus / suu : 0.0f;
    }

    // Where the line through the close neighbours' positions, the curve taken out of them, crosses
    // p's normal.
    static float fitted_across(const Close& close, float kappa) {
        const float half = 0.5f * kappa;
        std::array<float, most_close> counted, u, uu, v, uv;
        for (std::size_t n = 0; n < close.count; n += lanes) {
            const Floats along = load<Floats>(close.along.data() + n);
            const Floats squared = along * along;
            const Floats across = load<Floats>(close.across.data() + n) - half * squared;
            const Ints in = load<Ints>(close.fits.data() + n) & (across >= -farthest_across) & (across <= farthest_across);
            store(counted.data() + n, where(in, Floats{} + 1.0f));
            store(u.data() + n, where(in, along));
            store(uu.data() + n, where(in, squared));
            store(v.data() + n, where(in, across));
            store(uv.data() + n, where(in, along * across));
        }
        float sn = 0.0f, su = 0.0f, suu = 0.0f, sv = 0.0f, suv = 0.0f;
        for (std::size_t i = 0; i < close.count; ++i) {
            sn = sn + counted[i];
            su = su + u[i];
            suu = suu + uu[i];
            sv = sv + v[i];
            suv = suv + uv[i];
        }
        if (!(sn > 0.0f)) return 0.0f;
        const float det = sn * suu - su * su;
        if (det > flat_fit || det < -flat_fit) return (sv * suu - su * suv) / det;
        return sv / sn;
    }

    const LocatedPoints& points_;
    Columns columns_;
    float bend_;  // half the variance of the smoothing along an edge at 0 degrees: blurs, pixel, Sobel
};

}  // namespace

void refine_positions(const LocatedPoints& points, int blur, int threads, std::size_t first, std::size_t end,
                      float* positions) {
    const Refiner refiner(points, blur, threads);
    // Small pieces: the work of a point follows how many edge pixels lie around it.
    constexpr std::size_t chunk = 256;
    const std::size_t chunks = (end - std::min(first, end) + chunk - 1) / chunk;
    schedules::parallel_for(static_cast<int>(chunks), threads, [&](int index, int) {
        const std::size_t from = first + static_cast<std::size_t>(index) * chunk, to = std::min(end, from + chunk);
        refiner.refine(from, to, positions + 2 * (from - first));
    });
}

}  // namespace imaging
