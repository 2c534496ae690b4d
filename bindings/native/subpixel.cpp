// Sub-pixel edge positions and edge chains, each in one GIL-free call.
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "imaging/edge_chains.hpp"
#include "imaging/edge_refinement.hpp"
#include "imaging/schedules/subpixel.hpp"
#include "native.hpp"

namespace quorvale::native {

namespace {

using imaging::Border;
using imaging::CannySettings;
using imaging::Suppression;

// The vector is flat, row then column for each point, so 10 floats become an array of shape (5,
// 2). It is taken by rvalue and handed on to `owning`, so callers must not use it afterwards.
template <typename Allocator>
py::array_t<float> pairs(std::vector<float, Allocator>&& positions) {
    const auto count = static_cast<py::ssize_t>(positions.size() / 2);
    return owning(std::move(positions), {count, 2});
}

// Only the address of `largest` is stored, so the float it points to must outlive every use of the
// returned settings. Both callers point it at a local of their own that lives until their result
// tuple is built.
CannySettings settings(float low, float high, int blur, Suppression suppression, int threads, Border border,
                       bool unscaled, float* largest) {
    // The braces fill the members by position, so this order must match the declaration in
    // CannySettings; `low` and `high` are both floats and would swap silently.
    CannySettings s{low, high, blur, suppression, threads};
    s.border = border;
    s.unscaled = unscaled;
    s.largest = largest;
    return s;
}

py::tuple edge_points(const py::buffer& image, float low, float high, int blur, Suppression suppression, int threads,
                      Border border, bool unscaled) {
    float largest = 0.0f;
    const CannySettings s = settings(low, high, blur, suppression, threads, border, unscaled, &largest);
    // The generic lambda is instantiated for each pixel type that on_gray passes it. `largest` is
    // read only after this call, since it may be written through the pointer in `s`.
    imaging::EdgePoints points = on_gray(image, "edge_points", [&](auto gray) { return imaging::edge_points(gray, s); });
    return py::make_tuple(pairs(std::move(points.positions)), largest);
}

py::tuple edge_chains(const py::buffer& image, float low, float high, int blur, Suppression suppression, int threads,
                      Border border, bool unscaled) {
    float largest = 0.0f;
    const CannySettings s = settings(low, high, blur, suppression, threads, border, unscaled, &largest);
    // Linking runs inside the same on_gray call as the detection and consumes the points directly,
    // so the unlinked points never become a Python object.
    imaging::EdgeChains chains = on_gray(image, "edge_chains", [&](auto gray) {
        return imaging::link_chains(imaging::edge_points(gray, s));
    });
    // Taken before the tuple is built: the arguments of make_tuple are evaluated in no fixed
    // order, so a size read there could come from a vector already moved from. `closed` shares
    // this count and so must have one entry per chain.
    const auto count = static_cast<py::ssize_t>(chains.ends.size());
    return py::make_tuple(pairs(std::move(chains.positions)), owning(std::move(chains.ends), {count}),
                          owning(std::move(chains.closed), {count}), largest);
}

using Pixels = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The refined positions of points [first, end) of located edge pixels (tile_points' output).
py::array_t<float> refine_points(const Pixels& pixels, const Floats& located, int blur, py::ssize_t first,
                                 py::ssize_t end) {
    // The dimension counts are tested before the extents, because asking pybind11 for the extent
    // of an axis that does not exist raises an error of its own. The refinement gets bare pointers
    // and one length, so both arrays must agree here.
    if (pixels.ndim() != 2 || pixels.shape(1) != 2 || located.ndim() != 2 || located.shape(1) != 4 ||
        located.shape(0) != pixels.shape(0))
        throw std::invalid_argument("refine_points: expected pixels (N, 2) and located (N, 4)");
    // Checked while the values are still signed; a negative one cast to std::size_t would become
    // huge. An empty range, first == end, is accepted and gives an array of shape (0, 2).
    if (first < 0 || first > end || end > pixels.shape(0))
        throw std::invalid_argument("refine_points: [first, end) must lie within the points");
    if (blur < 1) throw std::invalid_argument("refine_points: blur must be >= 1");
    // Two floats per point: first = 10 and end = 14 give 8 floats, returned as shape (4, 2).
    std::vector<float> positions(2 * static_cast<std::size_t>(end - first));
    {
        // Inside this scope only raw pointers and extents are read, and the caller's references
        // keep the arrays alive. The scope must close before `pairs`, which creates a Python
        // object and needs the GIL.
        py::gil_scoped_release released;
        imaging::refine_positions({pixels.data(), located.data(), static_cast<std::size_t>(pixels.shape(0))}, blur, 1,
                                  static_cast<std::size_t>(first), static_cast<std::size_t>(end), positions.data());
    }
    return pairs(std::move(positions));
}

}  // namespace

void bind_subpixel(py::module_& m) {
    m.def("refinement_reach", [] { return imaging::refinement_reach; },
          "The rows and columns around an edge pixel whose edge pixels refine its position.");
    // The py::arg names are matched to the C++ parameters by position, so reordering either list
    // alone would bind keywords to the wrong values.
    m.def("refine_points", &refine_points, py::arg("pixels"), py::arg("located"), py::arg("blur"), py::arg("first"),
          py::arg("end"),
          "The refined (row, column) of located edge pixels [first, end), float32 (end - first, 2), from the "
          "pixels around them.");
    m.def("edge_points", &edge_points, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur"),
          py::arg("suppression"), py::arg("threads"), py::arg("border"), py::arg("unscaled"),
          "(positions, largest unscaled magnitude): the (row, column) of each edge pixel of canny's map, "
          "row-major, float32 (N, 2), of uint8, uint16 or float32 rows.");
    m.def("edge_chains", &edge_chains, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur"),
          py::arg("suppression"), py::arg("threads"), py::arg("border"), py::arg("unscaled"),
          "(positions, ends, closed, largest unscaled magnitude): the edge chains' points one after "
          "another, the end of each chain, and whether it is closed.");
}

}  // namespace quorvale::native
