// quorvale._native: the whole detector in one GIL-free call, and what the package adds around it.
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/tensor_caster.hpp"
#include "imaging/image_bridge.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/picture_formats.hpp"
#include "imaging/schedules/canny.hpp"
#include "imaging/tuning_window.hpp"
#include "imaging/schedules/tiles.hpp"

namespace py = pybind11;
using Tensor = tensor::Tensor<float>;

namespace {

// The package checks every argument before it calls in here, with the messages its users see
// (quorvale/pipeline.py); the checks below and those of imaging::canny are the safety net of a
// direct call.
imaging::Suppression suppression_named(const std::string& name) {
    if (name == "gradient") return imaging::Suppression::along_gradient;
    if (name == "any") return imaging::Suppression::any_direction;
    throw std::invalid_argument("_native: unknown suppression '" + name + "'");
}

imaging::CannySettings settings(float low, float high, int blur, const std::string& suppression, int threads,
                                bool framed = false) {
    return {low, high, blur, suppression_named(suppression), threads, framed};
}

// Rows of bytes, each row contiguous: a NumPy uint8 array or anything with that buffer.
imaging::GrayImage<std::uint8_t> gray8(const py::buffer_info& view) {
    if (view.ndim != 2 || view.itemsize != 1 || (view.format != "B" && view.format != "<B" && view.format != "=B"))
        throw std::invalid_argument("canny: expected a 2-D array of uint8");
    if (view.strides[1] != 1 || view.strides[0] < view.shape[1])
        throw std::invalid_argument("canny: the rows of the array must be contiguous");
    if (view.shape[0] > INT32_MAX || view.shape[1] > INT32_MAX)
        throw std::invalid_argument("canny: the array is too large");
    return {static_cast<const std::uint8_t*>(view.ptr), view.strides[0], static_cast<int>(view.shape[0]),
            static_cast<int>(view.shape[1])};
}

imaging::GrayImage<float> gray32(const Tensor& image) {
    if (image.rank != 2) throw std::invalid_argument("canny: expected a 2-D grayscale image");
    return {image.data, image.dims[1], image.dims[0], image.dims[1]};
}

Tensor canny_gray8(const py::buffer& image, float low, float high, int blur,
                   const std::string& suppression, int threads, bool framed) {
    const imaging::CannySettings s = settings(low, high, blur, suppression, threads, framed);
    const py::buffer_info view = image.request();
    const imaging::GrayImage<std::uint8_t> gray = gray8(view);
    py::gil_scoped_release released;
    return imaging::canny(gray, s);
}

Tensor canny_tensor(const Tensor& image, float low, float high, int blur, const std::string& suppression,
                    int threads, bool framed) {
    const imaging::CannySettings s = settings(low, high, blur, suppression, threads, framed);
    const imaging::GrayImage<float> gray = gray32(image);
    py::gil_scoped_release released;
    return imaging::canny(gray, s);
}

Tensor suppressed_gray8(const py::buffer& image, int blur, const std::string& suppression, int threads) {
    const imaging::CannySettings s = settings(0.0f, 0.0f, blur, suppression, threads);
    const py::buffer_info view = image.request();
    const imaging::GrayImage<std::uint8_t> gray = gray8(view);
    py::gil_scoped_release released;
    return imaging::suppressed_gradient(gray, s);
}

Tensor suppressed_tensor(const Tensor& image, int blur, const std::string& suppression, int threads) {
    const imaging::CannySettings s = settings(0.0f, 0.0f, blur, suppression, threads);
    const imaging::GrayImage<float> gray = gray32(image);
    py::gil_scoped_release released;
    return imaging::suppressed_gradient(gray, s);
}

Tensor suppress_along_gradient(const Tensor& gradient, const Tensor& blurred) {
    if (blurred.rank != 2) throw std::invalid_argument("suppress_along_gradient: expected a 2-D blurred image");
    py::gil_scoped_release released;
    return imaging::suppress_along_gradient(gradient, blurred);
}

// The file's gray levels as a uint8 array that owns OpenCV's matrix: no copy.
py::array read_gray(const std::string& path) {
    if (path.empty()) throw std::runtime_error("imread: path is empty");
    if (path.find('\0') != std::string::npos) throw std::runtime_error("imread: path contains a NUL byte");
    auto matrix = std::make_unique<cv::Mat>();
    {
        py::gil_scoped_release released;
        *matrix = imaging::read_gray(path);
    }
    if (matrix->type() != CV_8UC1) throw std::runtime_error("mat2tensor: unsupported image format");
    const cv::Mat* owned = matrix.get();
    py::capsule owner(matrix.release(), [](void* m) { delete static_cast<cv::Mat*>(m); });
    return py::array_t<std::uint8_t>({owned->rows, owned->cols},
                                     {static_cast<py::ssize_t>(owned->step[0]), py::ssize_t{1}},
                                     owned->data, owner);
}

// (name, decoded) of the format whose signature `start` carries, or None.
py::object picture_format(const py::bytes& start) {
    const imaging::PictureFormat* format = imaging::identify_picture(std::string_view(start));
    if (format == nullptr) return py::none();
    return py::make_tuple(format->name, format->decoded);
}

std::vector<std::tuple<std::string, bool>> picture_formats() {
    std::vector<std::tuple<std::string, bool>> formats;
    for (std::size_t i = 0; i < imaging::picture_format_count; ++i)
        formats.emplace_back(imaging::picture_formats[i].name, imaging::picture_formats[i].decoded);
    return formats;
}

// A uint8 array of rows x cols (gray) or rows x cols x 3 (BGR), rows contiguous, as a matrix
// header over its memory.
cv::Mat picture_of(const py::buffer_info& view) {
    const bool gray = view.ndim == 2;
    const bool colour = view.ndim == 3 && view.shape[2] == 3 && view.strides[2] == 1;
    const bool bytes = view.format == "B" || view.format == "<B" || view.format == "=B";
    if (view.itemsize != 1 || !bytes || !(gray || colour))
        throw std::invalid_argument("tuning_window: expected a uint8 array of rows x cols or rows x cols x 3");
    const py::ssize_t pixel = gray ? 1 : 3;
    if (view.strides[1] != pixel || view.strides[0] < view.shape[1] * pixel)
        throw std::invalid_argument("tuning_window: the rows of the picture must be contiguous");
    if (view.shape[0] > INT32_MAX || view.shape[1] > INT32_MAX)
        throw std::invalid_argument("tuning_window: the picture is too large");
    return cv::Mat(static_cast<int>(view.shape[0]), static_cast<int>(view.shape[1]), gray ? CV_8UC1 : CV_8UC3,
                   view.ptr, static_cast<std::size_t>(view.strides[0]));
}

void open_tuning_window(const std::string& title, const std::vector<std::tuple<std::string, int, int, int>>& bars) {
    std::vector<imaging::Trackbar> trackbars;
    for (const auto& [name, minimum, maximum, position] : bars) trackbars.push_back({name, minimum, maximum, position});
    imaging::open_tuning_window(title, trackbars);
}

void show_picture(const std::string& title, const py::buffer& picture) {
    const py::buffer_info view = picture.request();
    imaging::show_picture(title, picture_of(view));
}

int wait_key(int delay_ms) {
    py::gil_scoped_release released;  // the events run here, for as long as the user takes
    return imaging::wait_key(delay_ms);
}

// The tile schedule: one tile's gray levels (a uint8 or float32 array whose rows are contiguous)
// and where the tile lies, for quorvale.dask.

using TilePlace = std::tuple<int, int, int, int, int, int>;

imaging::tiles::Place place_of(const TilePlace& p) {
    return {std::get<0>(p), std::get<1>(p), std::get<2>(p), std::get<3>(p), std::get<4>(p), std::get<5>(p)};
}

// Calls compute(GrayImage<uint8_t or float>) on the block without the GIL.
template <typename Compute>
auto on_block(const py::buffer& block, Compute compute) {
    const py::buffer_info view = block.request();
    if (view.ndim == 2 && view.itemsize == 4 && (view.format == "f" || view.format == "<f" || view.format == "=f")) {
        if (view.strides[1] != 4 || view.strides[0] % 4 != 0 || view.strides[0] / 4 < view.shape[1])
            throw std::invalid_argument("tile: the rows of the block must be contiguous");
        const imaging::GrayImage<float> gray{static_cast<const float*>(view.ptr), view.strides[0] / 4,
                                             static_cast<int>(view.shape[0]), static_cast<int>(view.shape[1])};
        py::gil_scoped_release released;
        return compute(gray);
    }
    const imaging::GrayImage<std::uint8_t> gray = gray8(view);
    py::gil_scoped_release released;
    return compute(gray);
}

imaging::tiles::Scaling tile_scaling(bool literal, float largest) {
    return imaging::tiles::scaling(literal ? imaging::tiles::Route::literal : imaging::tiles::Route::fast, largest);
}

py::tuple tile_largest(const py::buffer& block, const TilePlace& place, int blur) {
    const imaging::tiles::Largest l = on_block(block, [&](auto gray) { return imaging::tiles::largest(gray, place_of(place), blur); });
    return py::make_tuple(l.fast.value, l.fast.has_nan, l.literal.value, l.literal.has_nan);
}

py::tuple tile_border(const py::buffer& block, const TilePlace& place, float low, float high, int blur,
                      const std::string& suppression, bool literal, float largest) {
    const imaging::CannySettings s = settings(low, high, blur, suppression, 1);
    imaging::tiles::Border b = on_block(block, [&](auto gray) {
        return imaging::tiles::border(gray, place_of(place), s, tile_scaling(literal, largest));
    });
    py::array_t<std::int32_t> ring(static_cast<py::ssize_t>(b.ring.size()));
    std::copy(b.ring.begin(), b.ring.end(), ring.mutable_data());
    return py::make_tuple(ring, b.chains);
}

Tensor tile_edges(const py::buffer& block, const TilePlace& place, float low, float high, int blur,
                  const std::string& suppression, bool literal, float largest,
                  const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& reached) {
    const imaging::CannySettings s = settings(low, high, blur, suppression, 1);
    const imaging::tiles::Place p = place_of(place);
    const auto ring = 2 * static_cast<py::ssize_t>(p.end_row - p.first_row) + 2 * static_cast<py::ssize_t>(p.end_col - p.first_col);
    if (reached.ndim() != 1 || reached.shape(0) != ring)
        throw std::invalid_argument("tile_edges: `reached` must hold one byte per border pixel (" +
                                    std::to_string(ring) + ")");
    const std::uint8_t* bytes = reached.data();
    return on_block(block, [&](auto gray) {
        return imaging::tiles::edges(gray, p, s, tile_scaling(literal, largest), bytes);
    });
}

py::array_t<std::uint8_t> joined_to_edges(std::int64_t chains,
                                          const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& first,
                                          const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& second) {
    if (first.ndim() != 1 || second.ndim() != 1 || first.shape(0) != second.shape(0))
        throw std::invalid_argument("joined_to_edges: expected two 1-D arrays of the same length");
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

PYBIND11_MODULE(_native, m) {
    m.doc() = "quorvale's native detector: fused, multi-core, GIL-free.";
    m.def("canny_gray8", &canny_gray8, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur"),
          py::arg("suppression"), py::arg("threads"), py::arg("framed") = false);
    m.def("canny_tensor", &canny_tensor, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur"),
          py::arg("suppression"), py::arg("threads"), py::arg("framed") = false);
    m.def("suppressed_gray8", &suppressed_gray8, py::arg("image"), py::arg("blur"), py::arg("suppression"),
          py::arg("threads"));
    m.def("suppressed_tensor", &suppressed_tensor, py::arg("image"), py::arg("blur"), py::arg("suppression"),
          py::arg("threads"));
    m.def("suppress_along_gradient", &suppress_along_gradient, py::arg("gradient"), py::arg("blurred"));
    m.def("read_gray", &read_gray, py::arg("path"));
    m.def("picture_format", &picture_format, py::arg("start"),
          "(name, decoded) of the picture format whose signature a file's first bytes carry, or None.");
    m.def("picture_formats", &picture_formats, "(name, decoded) of every picture format recognised.");
    m.attr("SIGNATURE_BYTES") = imaging::signature_bytes;
    m.def("open_tuning_window", &open_tuning_window, py::arg("title"), py::arg("trackbars"),
          "Open a window with trackbars given as (name, minimum, maximum, position).");
    m.def("show_picture", &show_picture, py::arg("title"), py::arg("picture"),
          "Draw a uint8 gray or BGR picture in the window, at 1:1.");
    m.def("trackbar_position", &imaging::trackbar_position, py::arg("title"), py::arg("trackbar"));
    m.def("set_trackbar_position", &imaging::set_trackbar_position, py::arg("title"), py::arg("trackbar"),
          py::arg("position"));
    m.def("wait_key", &wait_key, py::arg("delay_ms"),
          "Run the window events for delay_ms; the key pressed meanwhile, or -1. Releases the GIL.");
    m.def("window_open", &imaging::window_open, py::arg("title"));
    m.def("close_window", &imaging::close_window, py::arg("title"));
    // The tile schedule.
    m.def("tile_largest", &tile_largest, py::arg("block"), py::arg("place"), py::arg("blur"));
    m.def("tile_border", &tile_border, py::arg("block"), py::arg("place"), py::arg("low"), py::arg("high"),
          py::arg("blur"), py::arg("suppression"), py::arg("literal"), py::arg("largest"));
    m.def("tile_edges", &tile_edges, py::arg("block"), py::arg("place"), py::arg("low"), py::arg("high"),
          py::arg("blur"), py::arg("suppression"), py::arg("literal"), py::arg("largest"), py::arg("reached"));
    m.def("joined_to_edges", &joined_to_edges, py::arg("chains"), py::arg("first"), py::arg("second"));
    m.def("isa", [] { return std::string(imaging::kernels::active().name); },
          "The instruction set whose kernels run here.");
    m.def("runnable_isas", [] {
        std::vector<std::string> names;
        for (const auto* table : imaging::kernels::runnable()) names.emplace_back(table->name);
        return names;
    }, "The instruction sets of this build that this CPU runs, best first.");
}
