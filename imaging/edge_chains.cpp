// Chains of edge pixels, walked over the byte map with the links of each pixel worked out as
// they are needed.
#include "imaging/edge_chains.hpp"

#include <algorithm>
#include <cstddef>

namespace imaging {

namespace {

// E, SE, S, SW, W, NW, N, NE: the diagonals are the odd directions.
constexpr int step_row[8] = {0, 1, 1, 1, 0, -1, -1, -1};
// A step in direction d adds step_row[d] and step_col[d], and bit d of a link mask or of a used_
// entry stands for that same direction.
constexpr int step_col[8] = {1, 1, 0, -1, -1, -1, 0, 1};

// Half a turn is four directions, wrapped to 0..7: 7 (NE) gives 11 & 7 = 3 (SW).
int opposite(int d) { return (d + 4) & 7; }

class Linker {
  public:
    explicit Linker(const EdgePoints& points)
        : points_(points), rows_(points.map.rows), cols_(points.map.cols),
          used_(static_cast<std::size_t>(rows_) * static_cast<std::size_t>(cols_), 0) {
        // Row i owns columns_[starts_[i]] up to but excluding columns_[starts_[i + 1]], in
        // ascending order; an empty row has two equal bounds.
        starts_.assign(static_cast<std::size_t>(rows_) + 1, 0);
        for (int i = 0; i < rows_; ++i) {
            for (int j = 0; j < cols_; ++j)
                if (on(i, j)) columns_.push_back(j);
            starts_[static_cast<std::size_t>(i) + 1] = static_cast<std::ptrdiff_t>(columns_.size());
        }
    }

    EdgeChains run() {
        // Open chains come first, from pixels whose link count is not 2, so that the later pass
        // finds only closed loops untouched.
        for (int i = 0; i < rows_; ++i)
            for (std::ptrdiff_t n = starts_[static_cast<std::size_t>(i)]; n < starts_[static_cast<std::size_t>(i) + 1]; ++n) {
                const int j = columns_[static_cast<std::size_t>(n)];
                const int links = links_of(i, j);
                if (__builtin_popcount(static_cast<unsigned>(links)) == 2) continue;
                if (links == 0) {
                    add_point(i, j);
                    end_chain(false);
                }
                // used is read afresh for each d, because a walk can return to this very pixel and
                // take another of its links; that chain must not be walked again backwards.
                for (int d = 0; d < 8; ++d)
                    if ((links >> d & 1) && !(used(i, j) >> d & 1)) walk(i, j, d, false);
            }
        // A pixel with 2 links and no used bit was reached from no end or junction, so it lies on
        // a closed loop.
        for (int i = 0; i < rows_; ++i)
            for (std::ptrdiff_t n = starts_[static_cast<std::size_t>(i)]; n < starts_[static_cast<std::size_t>(i) + 1]; ++n) {
                const int j = columns_[static_cast<std::size_t>(n)];
                if (used(i, j) != 0) continue;
                const int links = links_of(i, j);
                if (__builtin_popcount(static_cast<unsigned>(links)) == 2) walk(i, j, __builtin_ctz(static_cast<unsigned>(links)), true);
            }
        return std::move(chains_);
    }

  private:
    bool on(int i, int j) const {
        return i >= 0 && j >= 0 && i < rows_ && j < cols_ && points_.map.data()[std::ptrdiff_t{i} * cols_ + j] != 0;
    }

    std::uint8_t& used(int i, int j) { return used_[static_cast<std::size_t>(std::ptrdiff_t{i} * cols_ + j)]; }

    int links_of(int i, int j) const {
        int links = 0;
        for (int d = 0; d < 8; ++d) {
            const int r = i + step_row[d], c = j + step_col[d];
            if (!on(r, c)) continue;
            // A diagonal counts only if both pixels beside it are off: with (0,0), (0,1) and (1,1)
            // set, (0,0) links to (0,1) alone. Both ends test the same two pixels, so links are
            // symmetric.
            if ((d & 1) && (on(i, c) || on(r, j))) continue;
            links |= 1 << d;
        }
        return links;
    }

    void add_point(int i, int j) {
        const auto row = columns_.begin() + starts_[static_cast<std::size_t>(i)];
        const auto end = columns_.begin() + starts_[static_cast<std::size_t>(i) + 1];
        // The pixel's rank among the set pixels in row-major order, which must also be the order
        // of points_.positions. The pixel must be set for the search to find it.
        const std::ptrdiff_t n = std::lower_bound(row, end, j) - columns_.begin();
        chains_.positions.push_back(points_.positions[2 * static_cast<std::size_t>(n)]);
        chains_.positions.push_back(points_.positions[2 * static_cast<std::size_t>(n) + 1]);
    }

    void end_chain(bool closed) {
        // Ends are cumulative point counts: chains of 1 and 3 points give 1 and 4.
        chains_.ends.push_back(static_cast<std::int64_t>(chains_.positions.size() / 2));
        chains_.closed.push_back(closed ? 1 : 0);
    }

    // From pixel (i, j) along link d until a pixel that does not have 2 links, or, for a loop,
    // back at (i, j).
    void walk(int i, int j, int d, bool loop) {
        const int start_i = i, start_j = j;
        add_point(i, j);
        for (;;) {
            const int r = i + step_row[d], c = j + step_col[d];
            used(i, j) |= static_cast<std::uint8_t>(1 << d);
            used(r, c) |= static_cast<std::uint8_t>(1 << opposite(d));
            // Tested after the marking, so the closing link is used too, and before add_point, so
            // the start is not repeated.
            if (loop && r == start_i && c == start_j) break;
            add_point(r, c);
            const int links = links_of(r, c);
            if (__builtin_popcount(static_cast<unsigned>(links)) != 2) break;
            // Dropping the link just arrived by leaves exactly one bit, the way on.
            d = __builtin_ctz(static_cast<unsigned>(links & ~(1 << opposite(d))));
            i = r;
            j = c;
        }
        end_chain(loop);
    }

    const EdgePoints& points_;
    int rows_, cols_;
    schedules::ReusedVector<std::uint8_t> used_;
    schedules::ReusedVector<int> columns_;
    schedules::ReusedVector<std::ptrdiff_t> starts_;
    EdgeChains chains_;
};

}  // namespace

EdgeChains link_chains(const EdgePoints& points) { return Linker(points).run(); }

}  // namespace imaging
