// The tile schedule for quorvale.dask: one tile's block of gray levels (uint8, uint16 or float32,
// rows contiguous) and where the tile lies, for each of the three passes, and the join between
// them.
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bindings/tensor_caster.hpp"
#include "imaging/schedules/subpixel.hpp"
#include "imaging/schedules/tiles.hpp"
#include "native.hpp"

namespace quorvale::native {

namespace {

using Tensor = tensor::Tensor<float>;
using TilePlace = std::tuple<int, int, int, int, int, int>;

// The tuple carries the six numbers in the order of Place's members. All are ints, so a changed
// order would still compile and silently describe another tile.
imaging::tiles::Place place_of(const TilePlace& p) {
    return {std::get<0>(p), std::get<1>(p), std::get<2>(p), std::get<3>(p), std::get<4>(p), std::get<5>(p)};
}

// tile_border, tile_edges and tile_points all get their scaling here, so the same `literal`,
// `largest` and settings give each pass the same scaling.
imaging::tiles::Scaling tile_scaling(bool literal, float largest, const imaging::CannySettings& s) {
    return imaging::tiles::scaling(literal ? imaging::tiles::Route::literal : imaging::tiles::Route::fast, largest, s);
}

// The thread count is fixed at 1 and the border mode keeps its default, so none of the tile
// functions offers either as an argument.
imaging::CannySettings tile_settings(float low, float high, int blur, imaging::Suppression suppression,
                                     bool unscaled) {
    imaging::CannySettings s{low, high, blur, suppression, 1};
    s.unscaled = unscaled;
    return s;
}

// The first pass takes neither thresholds nor a route: it reports the largest value and the NaN
// flag for both routes, fast first and then literal, so the route can be chosen once the results
// are known. The tuple is flat, and its order is what Python callers unpack.
py::tuple tile_largest(const py::buffer& block, const TilePlace& place, int blur) {
    const imaging::tiles::Largest l =
        on_gray(block, "tile", [&](auto gray) { return imaging::tiles::largest(gray, place_of(place), blur); });
    return py::make_tuple(l.fast.value, l.fast.has_nan, l.literal.value, l.literal.has_nan);
}

// The second pass returns the tile's border ring as int32 values together with its chain count. It
// needs `literal` and `largest` up front because the scaling depends on them.
py::tuple tile_border(const py::buffer& block, const TilePlace& place, float low, float high, bool unscaled,
                      int blur, imaging::Suppression suppression, bool literal, float largest) {
    const imaging::CannySettings s = tile_settings(low, high, blur, suppression, unscaled);
    imaging::tiles::Border b = on_gray(block, "tile", [&](auto gray) {
        return imaging::tiles::border(gray, place_of(place), s, tile_scaling(literal, largest, s));
    });
    // The ring is copied into a new NumPy array because `b` is a local that ends with this call.
    py::array_t<std::int32_t> ring(static_cast<py::ssize_t>(b.ring.size()));
    std::copy(b.ring.begin(), b.ring.end(), ring.mutable_data());
    return py::make_tuple(ring, b.chains);
}

using Reached = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// `reached` holds one byte per border pixel of the tile.
void check_reached(const Reached& reached, const imaging::tiles::Place& p, const char* who) {
    // Each of the four sides counts in full, so corners count twice: a tile of 4 rows and 5
    // columns needs 2 * 4 + 2 * 5 = 18 bytes, although it has only 14 distinct border pixels.
    const auto ring = 2 * static_cast<py::ssize_t>(p.end_row - p.first_row) +
                      2 * static_cast<py::ssize_t>(p.end_col - p.first_col);
    // The passes receive `reached` as a bare pointer without a length, so this is where a wrong
    // size is stopped; the message names the calling function and the expected size. The byte
    // values themselves are not examined.
    if (reached.ndim() != 1 || reached.shape(0) != ring)
        throw std::invalid_argument(std::string(who) + ": `reached` must hold one byte per border pixel (" +
                                    std::to_string(ring) + ")");
}

Tensor tile_edges(const py::buffer& block, const TilePlace& place, float low, float high, bool unscaled, int blur,
                  imaging::Suppression suppression, bool literal, float largest, const Reached& reached) {
    // These settings should be built from the same arguments as in tile_border, since `reached`
    // describes the border pixels which that pass found.
    const imaging::CannySettings s = tile_settings(low, high, blur, suppression, unscaled);
    const imaging::tiles::Place p = place_of(place);
    // Has to come before on_gray, whose lambda passes on only reached.data().
    check_reached(reached, p, "tile_edges");
    return on_gray(block, "tile", [&](auto gray) {
        return imaging::tiles::edges(gray, p, s, tile_scaling(literal, largest, s), reached.data());
    });
}

// (pixels (N, 2), located (N, 4), edge pixels per row of the tile) of the tile's edge pixels.
py::tuple tile_points(const py::buffer& block, const TilePlace& place, float low, float high, bool unscaled, int blur,
                      imaging::Suppression suppression, bool literal, float largest, const Reached& reached,
                      int origin_row, int origin_col) {
    const imaging::CannySettings s = tile_settings(low, high, blur, suppression, unscaled);
    const imaging::tiles::Place p = place_of(place);
    check_reached(reached, p, "tile_points");
    // Takes the same inputs as tile_edges plus the origin, which is handed through unchanged, and
    // yields lists of points in place of an edge map.
    imaging::TilePoints points = on_gray(block, "tile", [&](auto gray) {
        return imaging::tile_points(gray, p, s, tile_scaling(literal, largest, s), reached.data(), origin_row,
                                    origin_col);
    });
    // Both sizes are read before the vectors are moved from below. `located` shares the count of
    // `pixels`: 3 edge pixels mean 6 integers in one and 12 values in the other.
    const auto count = static_cast<py::ssize_t>(points.pixels.size() / 2);
    const auto rows = static_cast<py::ssize_t>(points.counts.size());
    return py::make_tuple(owning(std::move(points.pixels), {count, 2}), owning(std::move(points.located), {count, 4}),
                          owning(std::move(points.counts), {rows}));
}

using Indices = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// `first` and `second` are read as pairs, entry i of one with entry i of the other. Only one
// length is passed on, so unequal lengths are refused; two empty arrays are accepted.
py::array_t<std::uint8_t> joined_to_edges(std::int64_t chains, const Indices& first, const Indices& second) {
    if (first.ndim() != 1 || second.ndim() != 1 || first.shape(0) != second.shape(0))
        throw std::invalid_argument("joined_to_edges: expected two 1-D arrays of the same length");
    // Declared outside the block so that the result outlives the GIL release; the NumPy array
    // below may only be created once the GIL is held again.
    std::vector<std::uint8_t> joined;
    {
        py::gil_scoped_release released;
        joined = imaging::tiles::joined_to_edges(chains, first.data(), second.data(),
                                                 static_cast<std::size_t>(first.shape(0)));
    }
    py::array_t<std::uint8_t> result(static_cast<py::ssize_t>(joined.size()));
    std::copy(joined.begin(), joined.end(), result.mutable_data());
    return result;
}

}  // namespace

// No argument has a default, so Python must supply each one, by position or by the name given
// here. These names pair with the C++ parameters by position.
void bind_tiles(py::module_& m) {
    m.def("tile_largest", &tile_largest, py::arg("block"), py::arg("place"), py::arg("blur"));
    m.def("tile_border", &tile_border, py::arg("block"), py::arg("place"), py::arg("low"), py::arg("high"),
          py::arg("unscaled"), py::arg("blur"), py::arg("suppression"), py::arg("literal"), py::arg("largest"));
    m.def("tile_edges", &tile_edges, py::arg("block"), py::arg("place"), py::arg("low"), py::arg("high"),
          py::arg("unscaled"), py::arg("blur"), py::arg("suppression"), py::arg("literal"), py::arg("largest"), py::arg("reached"));
    // The argument list matches that of tile_edges up to `reached`, so the two can be called with
    // the same values, with the origin added at the end.
    m.def("tile_points", &tile_points, py::arg("block"), py::arg("place"), py::arg("low"), py::arg("high"),
          py::arg("unscaled"), py::arg("blur"), py::arg("suppression"), py::arg("literal"), py::arg("largest"),
          py::arg("reached"), py::arg("origin_row"), py::arg("origin_col"));
    m.def("joined_to_edges", &joined_to_edges, py::arg("chains"), py::arg("first"), py::arg("second"));
}

}  // namespace quorvale::native
