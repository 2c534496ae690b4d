// Buffers of gray levels as the schedules read them: rows of bytes, of 16-bit levels or of float32
// values.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "native.hpp"

namespace quorvale::native {

namespace {

// Takes f, <f and =f for code f, but not >f, whose bytes are in the other order; an empty format
// is refused.
bool is_format(const py::buffer_info& view, char code) {
    const std::string& f = view.format;
    return f.size() == 1 ? f[0] == code : f.size() == 2 && (f[0] == '<' || f[0] == '=') && f[1] == code;
}

void check_extents(const py::buffer_info& view, const std::string& who) {
    if (view.shape[0] > INT32_MAX || view.shape[1] > INT32_MAX)
        throw std::invalid_argument(who + ": the array is too large");
}

// Rows of `Pixel`, `code` in the buffer's format, each row contiguous.
template <typename Pixel>
imaging::GrayImage<Pixel> rows_of(const py::buffer_info& view, char code, const char* who, const char* name) {
    constexpr py::ssize_t size = sizeof(Pixel);
    if (view.ndim != 2 || view.itemsize != size || !is_format(view, code))
        throw std::invalid_argument(std::string(who) + ": expected a 2-D array of " + name);
    // Strides are in bytes and rows may be padded: for a float32 array a of 640 columns, a[::2]
    // has row stride 5120, or 1280 elements, and passes. a[:, ::2] fails on its item stride,
    // a[::-1] on its negative row stride.
    if (view.strides[1] != size || view.strides[0] % size != 0 || view.strides[0] / size < view.shape[1])
        throw std::invalid_argument(std::string(who) + ": the rows of the array must be contiguous");
    // Must come before the casts to int below, which would cut a larger extent.
    check_extents(view, who);
    return {static_cast<const Pixel*>(view.ptr), view.strides[0] / size, static_cast<int>(view.shape[0]),
            static_cast<int>(view.shape[1])};
}

}  // namespace

imaging::GrayImage<std::uint8_t> gray8(const py::buffer_info& view, const char* who) {
    return rows_of<std::uint8_t>(view, 'B', who, "uint8");
}

// Leaves contiguity to gray16, so that a uint16 array with strided columns gets the message about
// its rows and does not fall through to gray8 in on_gray.
bool is_gray16(const py::buffer_info& view) { return view.ndim == 2 && view.itemsize == 2 && is_format(view, 'H'); }

imaging::GrayImage<std::uint16_t> gray16(const py::buffer_info& view, const char* who) {
    return rows_of<std::uint16_t>(view, 'H', who, "uint16");
}

bool is_gray32(const py::buffer_info& view) { return view.ndim == 2 && view.itemsize == 4 && is_format(view, 'f'); }

imaging::GrayImage<float> gray32(const py::buffer_info& view, const char* who) {
    return rows_of<float>(view, 'f', who, "float32");
}

}  // namespace quorvale::native
