// quorvale._native: the whole detector in one GIL-free call, and what the package adds around it.
#include <memory>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/tensor_caster.hpp"
#include "imaging/image_bridge.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/schedules/canny.hpp"

namespace py = pybind11;
using Tensor = tensor::Tensor<float>;

namespace {

imaging::Suppression suppression_named(const std::string& name) {
    if (name == "gradient") return imaging::Suppression::along_gradient;
    if (name == "any") return imaging::Suppression::any_direction;
    throw std::invalid_argument("suppression must be 'gradient' or 'any', got '" + name + "'");
}

imaging::CannySettings settings(float low, float high, int blur, const std::string& suppression, int threads) {
    return {low, high, blur, suppression_named(suppression), threads};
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
                   const std::string& suppression, int threads) {
    const imaging::CannySettings s = settings(low, high, blur, suppression, threads);
    const py::buffer_info view = image.request();
    const imaging::GrayImage<std::uint8_t> gray = gray8(view);
    py::gil_scoped_release released;
    return imaging::canny(gray, s);
}

Tensor canny_tensor(const Tensor& image, float low, float high, int blur, const std::string& suppression,
                    int threads) {
    const imaging::CannySettings s = settings(low, high, blur, suppression, threads);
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

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "quorvale's native detector: fused, multi-core, GIL-free.";
    m.def("canny_gray8", &canny_gray8, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur"),
          py::arg("suppression"), py::arg("threads"));
    m.def("canny_tensor", &canny_tensor, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur"),
          py::arg("suppression"), py::arg("threads"));
    m.def("suppressed_gray8", &suppressed_gray8, py::arg("image"), py::arg("blur"), py::arg("suppression"),
          py::arg("threads"));
    m.def("suppressed_tensor", &suppressed_tensor, py::arg("image"), py::arg("blur"), py::arg("suppression"),
          py::arg("threads"));
    m.def("suppress_along_gradient", &suppress_along_gradient, py::arg("gradient"), py::arg("blurred"));
    m.def("read_gray", &read_gray, py::arg("path"));
    m.def("isa", [] { return std::string(imaging::kernels::active().name); },
          "The instruction set whose kernels run here.");
    m.def("runnable_isas", [] {
        std::vector<std::string> names;
        for (const auto* table : imaging::kernels::runnable()) names.emplace_back(table->name);
        return names;
    }, "The instruction sets of this build that this CPU runs, best first.");
}
