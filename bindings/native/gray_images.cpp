// Buffers of gray levels as the schedules read them: rows of bytes or of float32 values.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "native.hpp"

namespace quorvale::native {

namespace {

// Accepts the bare code, or the code after '<' or '=': for 'f' these are f, <f and =f. Big-endian
// >f is refused, since the values are read in place without swapping bytes.
bool is_format(const py::buffer_info& view, char code) {
    const std::string& f = view.format;
    return f.size() == 1 ? f[0] == code : f.size() == 2 && (f[0] == '<' || f[0] == '=') && f[1] == code;
}

// Keeps the later casts of the extents to int from overflowing. It reads shape[1], so callers
// check for two dimensions first.
void check_extents(const py::buffer_info& view, const std::string& who) {
    if (view.shape[0] > INT32_MAX || view.shape[1] > INT32_MAX)
        throw std::invalid_argument(who + ": the array is too large");
}

}  // namespace

imaging::GrayImage<std::uint8_t> gray8(const py::buffer_info& view, const char* who) {
    if (view.ndim != 2 || view.itemsize != 1 || !is_format(view, 'B'))
        throw std::invalid_argument(std::string(who) + ": expected a 2-D array of uint8");
    // Row padding is allowed: a 100-column crop of a 640-column array has a row stride of 640 and
    // passes. Stepped columns fail the first test, and rows in reverse order fail the second
    // through their negative stride.
    if (view.strides[1] != 1 || view.strides[0] < view.shape[1])
        throw std::invalid_argument(std::string(who) + ": the rows of the array must be contiguous");
    check_extents(view, who);
    return {static_cast<const std::uint8_t*>(view.ptr), view.strides[0], static_cast<int>(view.shape[0]),
            static_cast<int>(view.shape[1])};
}

bool is_gray32(const py::buffer_info& view) { return view.ndim == 2 && view.itemsize == 4 && is_format(view, 'f'); }

imaging::GrayImage<float> gray32(const py::buffer_info& view, const char* who) {
    if (!is_gray32(view)) throw std::invalid_argument(std::string(who) + ": expected a 2-D array of float32");
    // Buffer strides are in bytes but GrayImage counts values, so the row stride must divide by 4
    // exactly: 2560 bytes become 640 values.
    if (view.strides[1] != 4 || view.strides[0] % 4 != 0 || view.strides[0] / 4 < view.shape[1])
        throw std::invalid_argument(std::string(who) + ": the rows of the array must be contiguous");
    check_extents(view, who);
    // The result borrows the buffer's memory, so the view must outlive it, as it does in on_gray.
    return {static_cast<const float*>(view.ptr), view.strides[0] / 4, static_cast<int>(view.shape[0]),
            static_cast<int>(view.shape[1])};
}

}  // namespace quorvale::native
