// Picture files for the package: the reader, the PNG encoder of its outputs, and the table of
// formats that decides which files reach a decoder.
#include <memory>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "imaging/gray_rule.hpp"
#include "imaging/picture_formats.hpp"
#include "imaging/picture_reader.hpp"
#include "imaging/png_writer.hpp"
#include "imaging/widened_levels.hpp"
#include "tensor/tensor.hpp"
#include "native.hpp"

namespace quorvale::native {

namespace {

// A picture's gray levels as the reader gives them, in OpenCV's matrix: rows of bytes or of
// float32 values, which the detector reads as they are and NumPy sees through the buffer
// protocol without a copy.
struct Pixels {
    imaging::Picture picture;
};

py::buffer_info pixels_buffer(Pixels& pixels) {
    cv::Mat& gray = pixels.picture.gray;
    const auto item = static_cast<py::ssize_t>(gray.elemSize());
    const std::string format = gray.type() == CV_8UC1    ? py::format_descriptor<std::uint8_t>::format()
                               : gray.type() == CV_16UC1 ? py::format_descriptor<std::uint16_t>::format()
                                                         : py::format_descriptor<float>::format();
    return py::buffer_info(gray.data, item, format, 2, {py::ssize_t{gray.rows}, py::ssize_t{gray.cols}},
                           {static_cast<py::ssize_t>(gray.step[0]), item});
}

// (gray levels as Pixels, stored depth, stored channels, samples rounded).
py::tuple read_picture(const std::string& path, bool kept_16_bit) {
    if (path.empty()) throw std::runtime_error("read_picture: path is empty");
    if (path.find('\0') != std::string::npos) throw std::runtime_error("read_picture: path contains a NUL byte");
    auto pixels = std::make_unique<Pixels>();
    {
        py::gil_scoped_release released;
        pixels->picture =
            imaging::read_picture(path, kept_16_bit ? imaging::Levels::kept_16_bit : imaging::Levels::float32);
    }
    const imaging::Picture& picture = pixels->picture;
    return py::make_tuple(py::cast(pixels.release(), py::return_value_policy::take_ownership), picture.depth,
                          picture.channels, picture.rounded);
}

using Colours = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The gray levels of rows x cols x channels colour samples (red, green, blue first), by the rule
// of the reader.
py::array_t<float> gray_of_colour(const Colours& colours) {
    if (colours.ndim() != 3 || colours.shape(2) < 3)
        throw std::invalid_argument("gray_of_colour: expected rows x cols x (3 or more) samples");
    const py::ssize_t rows = colours.shape(0), cols = colours.shape(1), channels = colours.shape(2);
    py::array_t<float> gray({rows, cols});
    const double* in = colours.data();
    float* out = gray.mutable_data();
    {
        py::gil_scoped_release released;
        for (py::ssize_t p = 0; p < rows * cols; ++p, in += channels) out[p] = imaging::gray_of(in[0], in[1], in[2]);
    }
    return gray;
}

using Levels16 = py::array_t<std::uint16_t, py::array::c_style | py::array::forcecast>;

// The float32 values of a rows x cols array of 16-bit levels, in memory that may take huge pages.
py::array_t<float> widened(const Levels16& levels) {
    if (levels.ndim() != 2) throw std::invalid_argument("widened: expected a 2-D array of uint16");
    const auto rows = static_cast<std::size_t>(levels.shape(0)), cols = static_cast<std::size_t>(levels.shape(1));
    const std::size_t count = rows * cols;
    if (rows > INT32_MAX || cols > INT32_MAX || count > INT32_MAX)
        throw std::invalid_argument("widened: the array is too large");
    // A Tensor's values, so that the next frame of a loop reuses them once this one goes.
    auto held = std::make_unique<tensor::Tensor<float>>(static_cast<int>(rows), static_cast<int>(cols),
                                                        tensor::uninitialized);
    float* values = held->data;
    py::capsule owner(held.get(), [](void* p) { delete static_cast<tensor::Tensor<float>*>(p); });
    held.release();
    {
        py::gil_scoped_release released;
        imaging::widen_levels(levels.data(), static_cast<std::ptrdiff_t>(cols), rows, cols, values,
                              static_cast<std::ptrdiff_t>(cols));
    }
    return py::array_t<float>({levels.shape(0), levels.shape(1)}, values, owner);
}

// The 8-bit picture that `image` holds for OpenCV's encoder: rows x cols uint8 gray, or rows x
// cols x 3 uint8 R, G, B, made B, G, R.
cv::Mat picture_to_encode(const py::buffer_info& view) {
    if (view.ndim != 3) {
        const imaging::GrayImage<std::uint8_t> gray = gray8(view, "encode_png");
        return cv::Mat(gray.rows, gray.cols, CV_8UC1, const_cast<std::uint8_t*>(gray.data),
                       static_cast<std::size_t>(gray.stride));
    }
    if (view.itemsize != 1 || view.format != "B" || view.shape[2] != 3 || view.strides[2] != 1 ||
        view.strides[1] != 3 || view.strides[0] < 3 * view.shape[1])
        throw std::invalid_argument("encode_png: expected rows x cols x 3 contiguous uint8 colours");
    const int rows = static_cast<int>(view.shape[0]), cols = static_cast<int>(view.shape[1]);
    cv::Mat colours(rows, cols, CV_8UC3);
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* in = static_cast<const std::uint8_t*>(view.ptr) + r * view.strides[0];
        std::uint8_t* out = colours.ptr<std::uint8_t>(r);
        for (int c = 0; c < 3 * cols; c += 3) {
            out[c] = in[c + 2];
            out[c + 1] = in[c + 1];
            out[c + 2] = in[c];
        }
    }
    return colours;
}

py::bytes encode_png(const py::buffer& image, const imaging::PngText& text, bool bilevel) {
    const py::buffer_info view = image.request();
    std::vector<unsigned char> encoded;
    {
        py::gil_scoped_release released;
        if (!bilevel)
            encoded = imaging::encode_png(picture_to_encode(view), text);
        else if (is_gray32(view))
            encoded = imaging::encode_bilevel_png(gray32(view, "encode_png"), text);
        else
            encoded = imaging::encode_bilevel_png(gray8(view, "encode_png"), text);
    }
    return py::bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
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
    py::class_<Pixels>(m, "Pixels", py::buffer_protocol(),
                       "A picture's gray levels as the reader gives them: rows of uint8, uint16 or float32 values, seen "
                       "through the buffer protocol.")
        .def_buffer(&pixels_buffer)
        .def_property_readonly("shape", [](const Pixels& pixels) {
            return py::make_tuple(pixels.picture.gray.rows, pixels.picture.gray.cols);
        }, "(rows, cols)");
    m.def("read_picture", &read_picture, py::arg("path"), py::arg("kept_16_bit"),
          "(gray levels as Pixels of uint8 or float32, stored depth, stored channels, samples rounded) of a picture "
          "file, with kept_16_bit 16-bit gray levels as uint16 where no rule changes them; ValueError for a layout "
          "that is not read, RuntimeError when there is no picture to read.");
    m.def("encode_png", &encode_png, py::arg("image"), py::arg("text"), py::arg("bilevel"),
          "The PNG file of an 8-bit picture (rows x cols gray, or rows x cols x 3 R, G, B) with (keyword, text) "
          "tEXt chunks; with bilevel, of a map of 0 and 255 (uint8 or float32), 1 bit per pixel.");
    m.def("keep_freed_memory", [] {
#if defined(__GLIBC__)
        // Every block below the mmap threshold comes from the heap, and the heap is given back
        // to the system only beyond the trim threshold: a worker's next picture reuses the pages
        // of the last one instead of faulting in and zeroing fresh ones (a third of its time).
        if (mallopt(M_MMAP_THRESHOLD, 256 << 20) == 0) mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
#endif
    }, "Keep the memory that pictures free in this process for the next ones (glibc's malloc), instead of "
       "giving it back to the system; for worker processes that run file after file.");
    m.def("prepare_decoders", [](const std::string& path) {
        py::gil_scoped_release released;
        if (!imaging::decoded_by_opencv(imaging::picture_start(path))) return false;
        imaging::prepare_decoders();
        return true;
    }, py::arg("path"),
       "Set up OpenCV's decoders, which their first use of the process does otherwise, if the file at path goes to "
       "them (not a TIFF or JPEG file); whether it did.");
    m.def("gray_of_colour", &gray_of_colour, py::arg("colours"),
          "Gray levels of rows x cols x channels colour samples (red, green, blue first), as the reader makes them.");
    m.def("widened", &widened, py::arg("levels"),
          "The float32 values, each exact, of a 2-D array of 16-bit levels, widened on every core.");
    m.def("picture_format", &picture_format, py::arg("start"),
          "(name, decoded) of the picture format whose signature a file's first bytes carry, or None.");
    m.def("picture_formats", &picture_formats, "(name, decoded) of every picture format recognised.");
    m.attr("SIGNATURE_BYTES") = imaging::signature_bytes;
}

}  // namespace quorvale::native
