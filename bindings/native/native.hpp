// quorvale._native: one registration function per area, called in order by module.cpp, and the
// conversions the areas share.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "imaging/schedules/canny.hpp"

namespace quorvale::native {

namespace py = pybind11;

void bind_detector(py::module_& m);
void bind_pictures(py::module_& m);
void bind_tuning_window(py::module_& m);
void bind_tiles(py::module_& m);
void bind_subpixel(py::module_& m);

// Rows of bytes, each row contiguous: a NumPy uint8 array or anything with that buffer. `who`
// begins the messages.
imaging::GrayImage<std::uint8_t> gray8(const py::buffer_info& view, const char* who);

// Rows of 16-bit levels or of float32 values, each row contiguous; is_gray* tells whether the
// buffer holds such values.
bool is_gray16(const py::buffer_info& view);
imaging::GrayImage<std::uint16_t> gray16(const py::buffer_info& view, const char* who);
bool is_gray32(const py::buffer_info& view);
imaging::GrayImage<float> gray32(const py::buffer_info& view, const char* who);

// Calls compute(GrayImage<uint8_t, uint16_t or float>) on rows of bytes, of 16-bit levels or of
// float32 values, without the GIL. `who` begins the messages.
template <typename Compute>
auto on_gray(const py::buffer& image, const char* who, Compute compute) {
    const py::buffer_info view = image.request();
    if (is_gray32(view)) {
        const imaging::GrayImage<float> gray = gray32(view, who);
        py::gil_scoped_release released;
        return compute(gray);
    }
    if (is_gray16(view)) {
        const imaging::GrayImage<std::uint16_t> gray = gray16(view, who);
        py::gil_scoped_release released;
        return compute(gray);
    }
    const imaging::GrayImage<std::uint8_t> gray = gray8(view, who);
    py::gil_scoped_release released;
    return compute(gray);
}

// A NumPy array of `shape` that owns `values`.
template <typename Value, typename Allocator>
py::array_t<Value> owning(std::vector<Value, Allocator>&& values, std::vector<py::ssize_t> shape) {
    using Held = std::vector<Value, Allocator>;
    auto* held = new Held(std::move(values));
    py::capsule owner(held, [](void* p) { delete static_cast<Held*>(p); });
    return py::array_t<Value>(std::move(shape), held->data(), owner);
}

}  // namespace quorvale::native
