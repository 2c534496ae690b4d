// Picture files for the package: the reader, and the table of formats that decides which files
// reach a decoder.
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "imaging/image_bridge.hpp"
#include "imaging/picture_formats.hpp"
#include "native.hpp"

namespace quorvale::native {

namespace {

// The file's gray levels as a uint8 array that owns OpenCV's matrix: no copy.
py::array read_gray(const std::string& path) {
    if (path.empty()) throw std::runtime_error("read_gray: path is empty");
    if (path.find('\0') != std::string::npos) throw std::runtime_error("read_gray: path contains a NUL byte");
    auto matrix = std::make_unique<cv::Mat>();
    {
        py::gil_scoped_release released;
        *matrix = imaging::read_gray(path);
    }
    if (matrix->type() != CV_8UC1) throw std::runtime_error("read_gray: the picture was not read as 8-bit gray");
    const cv::Mat* owned = matrix.get();
    py::capsule owner(matrix.release(), [](void* m) { delete static_cast<cv::Mat*>(m); });
    return py::array_t<std::uint8_t>({owned->rows, owned->cols},
                                     {static_cast<py::ssize_t>(owned->step[0]), py::ssize_t{1}},
                                     owned->data, owner);
}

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

}  // namespace

void bind_pictures(py::module_& m) {
    m.def("read_gray", &read_gray, py::arg("path"),
          "The picture in a file as 8-bit gray levels; RuntimeError when there is none to read.");
    m.def("picture_format", &picture_format, py::arg("start"),
          "(name, decoded) of the picture format whose signature a file's first bytes carry, or None.");
    m.def("picture_formats", &picture_formats, "(name, decoded) of every picture format recognised.");
    m.attr("SIGNATURE_BYTES") = imaging::signature_bytes;
}

}  // namespace quorvale::native
