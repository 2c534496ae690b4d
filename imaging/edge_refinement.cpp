// A smoothed edge's gradient peaks inside its curve, by about half the smoothing's variance along
// the edge over the radius (a disc of radius 40 drawn 0.03 pixels small), and noise moves each
// pixel's peak on its own. Each position is therefore corrected by the curvature that the
// gradients of its neighbours show, and moved onto the line through its neighbours' positions.
// Every step is a float32 operation in the order written.
#include "imaging/edge_refinement.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "imaging/schedules/thread_pool.hpp"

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

class Refiner {
public:
    Refiner(const LocatedPoints& points, int blur) : points_(points), bend_(static_cast<float>(16 * blur + 7) / 24.0f) {
        for (int d = 0; d <= reach; ++d) weights_[static_cast<std::size_t>(d)] = static_cast<float>(reach + 1 - d) /
                                                                                 static_cast<float>(reach + 1);
    }

    // The refined (row, column) of points [from, to), row by row: the first edge pixel within
    // reach of each row of neighbours only moves right along a row.
    void refine(std::size_t from, std::size_t to, float* out) const {
        Cursors cursors{};
        std::int64_t row = 0;
        for (std::size_t k = from; k < to; ++k) {
            const Point p = at(k);
            if (k == from || p.row != row) {
                row = p.row;
                for (int dy = -reach; dy <= reach; ++dy) {
                    cursors.at[static_cast<std::size_t>(dy + reach)] = row_start(row + dy);
                    cursors.end[static_cast<std::size_t>(dy + reach)] = row_start(row + dy + 1);
                }
            }
            for (std::size_t r = 0; r < cursors.at.size(); ++r)
                while (cursors.at[r] < cursors.end[r] && at(cursors.at[r]).col < p.col - reach) ++cursors.at[r];
            refine(p, cursors, out + 2 * (k - from));
        }
    }

private:
    // Of each row of neighbours, dy = -reach .. reach: where its points end, and the first at
    // column p.col - reach or beyond.
    struct Cursors {
        std::array<std::size_t, 2 * reach + 1> at, end;
    };

    void refine(const Point& p, const Cursors& cursors, float* out) const {
        float row = p.offset_row, col = p.offset_col;
        if (p.normal_row != 0.0f || p.normal_col != 0.0f) {
            const float kappa = curvature(p, cursors);
            const float across = fitted_across(p, cursors, kappa);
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

    // The first point of `row` or of a row below it.
    std::size_t row_start(std::int64_t row) const {
        std::size_t lo = 0, hi = points_.count;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (points_.pixels[2 * mid] < row)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    Point at(std::size_t k) const {
        const float* l = points_.located + 4 * k;
        return {points_.pixels[2 * k], points_.pixels[2 * k + 1], l[0], l[1], l[2], l[3]};
    }

    // f(neighbour, dy, dx) for the edge pixels within `r` <= reach rows and columns of p, row by
    // row, each row from left to right, p itself among them; `cursors` hold the first of each
    // row at column p.col - reach or beyond.
    template <typename F>
    void for_neighbours(const Point& p, const Cursors& cursors, int r, F f) const {
        for (int dy = -r; dy <= r; ++dy) {
            std::size_t k = cursors.at[static_cast<std::size_t>(dy + reach)];
            const std::size_t end = cursors.end[static_cast<std::size_t>(dy + reach)];
            while (k < end && at(k).col < p.col - r) ++k;
            for (; k < end && at(k).col <= p.col + r; ++k) f(at(k), dy, static_cast<int>(at(k).col - p.col));
        }
    }

    // The neighbour's position less p's, along (t) and across (n) p's edge.
    struct Frame {
        float along, across;
    };

    static Frame frame(const Point& p, const Point& q, int dy, int dx) {
        const float dr = (static_cast<float>(dy) + q.offset_row) - p.offset_row;
        const float dc = (static_cast<float>(dx) + q.offset_col) - p.offset_col;
        const float t_row = -p.normal_col, t_col = p.normal_row;
        return {t_row * dr + t_col * dc, p.normal_row * dr + p.normal_col * dc};
    }

    static bool same_edge(const Point& p, const Point& q) {
        return q.normal_row * p.normal_row + q.normal_col * p.normal_col >= least_cosine;
    }

    // How fast the gradient turns along the edge: the least-squares slope, weighted by closeness,
    // of the neighbours' turn -(n_q . t) over their distance along the edge (1 / the radius, > 0
    // when the centre of the curve lies on the gradient's side).
    float curvature(const Point& p, const Cursors& cursors) const {
        float suu = 0.0f, sus = 0.0f;
        for_neighbours(p, cursors, reach, [&](const Point& q, int dy, int dx) {
            if (!same_edge(p, q)) return;
            const float w = weights_[static_cast<std::size_t>(std::max(dy < 0 ? -dy : dy, dx < 0 ? -dx : dx))];
            const float u = frame(p, q, dy, dx).along;
            const float s = -(q.normal_row * -p.normal_col + q.normal_col * p.normal_row);
            suu = suu + (w * u) * u;
            sus = sus + (w * u) * s;
        });
        return suu > 0.0f ? sus / suu : 0.0f;
    }

    // Where the line through the close neighbours' positions, the curve taken out of them, crosses
    // p's normal.
    float fitted_across(const Point& p, const Cursors& cursors, float kappa) const {
        const float half = 0.5f * kappa;
        float sn = 0.0f, su = 0.0f, suu = 0.0f, sv = 0.0f, suv = 0.0f;
        for_neighbours(p, cursors, fit_reach, [&](const Point& q, int dy, int dx) {
            if (!same_edge(p, q)) return;
            const Frame f = frame(p, q, dy, dx);
            const float uu = f.along * f.along;
            const float v = f.across - half * uu;
            if (!(v >= -farthest_across && v <= farthest_across)) return;
            sn = sn + 1.0f;
            su = su + f.along;
            suu = suu + uu;
            sv = sv + v;
            suv = suv + f.along * v;
        });
        if (!(sn > 0.0f)) return 0.0f;
        const float det = sn * suu - su * su;
        if (det > flat_fit || det < -flat_fit) return (sv * suu - su * suv) / det;
        return sv / sn;
    }

    const LocatedPoints& points_;
    float bend_;  // half the variance of the smoothing along an edge at 0 degrees: blurs, pixel, Sobel
    std::array<float, reach + 1> weights_{};
};

}  // namespace

void refine_positions(const LocatedPoints& points, int blur, int threads, std::size_t first, std::size_t end,
                      float* positions) {
    constexpr std::int64_t farthest = std::int64_t{1} << 31;
    for (std::size_t k = 0; k < points.count; ++k) {
        const std::int64_t* b = points.pixels + 2 * k;
        if (b[0] <= -farthest || b[0] >= farthest || b[1] <= -farthest || b[1] >= farthest)
            throw std::invalid_argument("refine_positions: a pixel's row or column is beyond +-2^31");
        if (k == 0) continue;
        const std::int64_t* a = points.pixels + 2 * (k - 1);
        if (!(a[0] < b[0] || (a[0] == b[0] && a[1] < b[1])))
            throw std::invalid_argument("refine_positions: the edge pixels must be in row-major order, each once");
    }
    if (first >= end) return;
    const Refiner refiner(points, blur);
    constexpr std::size_t chunk = 1024;
    const std::size_t chunks = (end - first + chunk - 1) / chunk;
    schedules::parallel_for(static_cast<int>(chunks), threads, [&](int index, int) {
        const std::size_t from = first + static_cast<std::size_t>(index) * chunk, to = std::min(end, from + chunk);
        refiner.refine(from, to, positions + 2 * (from - first));
    });
}

}  // namespace imaging
