// The detector for the package: the fused schedule in one GIL-free call, the suppression along
// the gradient, the detector's geometry and the instruction sets.
#include <charconv>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/native_enum.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bindings/tensor_caster.hpp"
#include "imaging/automatic.hpp"
#include "imaging/detector_rules.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/schedules/canny.hpp"
#include "imaging/schedules/thread_pool.hpp"
#include "imaging/sobel.hpp"
#include "native.hpp"

namespace quorvale::native {

namespace {

using Tensor = tensor::Tensor<float>;
using imaging::Border;
using imaging::CannySettings;
using imaging::Suppression;

// Views the tensor's values without copying them, so the image is valid only while the tensor
// lives. The fields go in as data, stride, rows, columns; the stride counts elements, and since
// the rows are packed it equals the column count: a 480 x 640 tensor gives stride 640, rows 480,
// columns 640.
imaging::GrayImage<float> gray_of_tensor(const Tensor& image) {
    if (image.rank != 2) throw std::invalid_argument("canny: expected a 2-D grayscale image");
    return {image.data, image.dims[1], image.dims[0], image.dims[1]};
}

// The package has checked every argument, with the messages its users see; imaging::canny's own
// checks are the safety net of a direct call.
CannySettings settings(float low, float high, int blur, Suppression suppression, int threads, bool framed,
                       Border border, bool unscaled) {
    // The braced values go in by position: swapping low with high, or suppression's neighbours
    // blur and threads, would mix up settings. with_largest sets the pointer for the largest
    // magnitude.
    CannySettings s{low, high, blur, suppression, threads, framed};
    s.border = border;
    s.unscaled = unscaled;
    return s;
}

// (the result, the largest unscaled magnitude).
template <typename Run>
py::tuple with_largest(Run run, CannySettings s) {
    // run receives settings that point at this local, so it must have finished writing when it
    // returns; the tuple then reads the value. s is this call's own copy, so no caller keeps a
    // pointer to a dead local.
    float largest = 0.0f;
    s.largest = &largest;
    auto result = run(s);
    // Building the tuple makes Python objects, so run must hold the GIL again by the time it
    // returns; each of the lambdas passed here does, as its release guard ends inside it.
    return py::make_tuple(std::move(result), largest);
}

// An edge map in bytes, seen through the buffer protocol: the command line writes it without
// NumPy, and np.asarray takes it without a copy.
struct EdgeBytes {
    imaging::ByteMap map;
};

py::buffer_info edge_bytes_buffer(EdgeBytes& bytes) {
    const imaging::ByteMap& map = bytes.map;
    return py::buffer_info(map.data(), 1, py::format_descriptor<std::uint8_t>::format(), 2,
                           {py::ssize_t{map.rows}, py::ssize_t{map.cols}}, {py::ssize_t{map.cols}, py::ssize_t{1}});
}

// Creates a Python object, so it is called with the GIL held: canny_pixels calls it once on_gray
// has returned, canny_tensor once its released scope has ended.
py::object as_python(imaging::ByteMap map) { return py::cast(EdgeBytes{std::move(map)}); }

py::tuple canny_pixels(const py::buffer& image, float low, float high, int blur, Suppression suppression, int threads,
                       bool framed, Border border, bool unscaled, int on) {
    // Both branches must return py::object, because the lambda has one deduced return type: hence
    // the explicit py::cast of the float map, where suppressed_pixels can leave the conversion to
    // with_largest.
    return with_largest([&](const CannySettings& s) {
        if (on == 0) return py::cast(on_gray(image, "canny", [&](auto gray) { return imaging::canny(gray, s); }));
        return as_python(on_gray(image, "canny", [&](auto gray) {
            // on is narrowed to a byte, 255 staying 255 while 256 would become 0, so it has to be
            // in 1 to 255 here.
            return imaging::canny_bytes(gray, s, static_cast<std::uint8_t>(on));
        }));
    }, settings(low, high, blur, suppression, threads, framed, border, unscaled));
}

py::tuple canny_tensor(const Tensor& image, float low, float high, int blur, Suppression suppression, int threads,
                       bool framed, Border border, bool unscaled, int on) {
    const imaging::GrayImage<float> gray = gray_of_tensor(image);
    return with_largest([&](const CannySettings& s) {
        if (on == 0) {
            // The inner lambda exists for its scope: the guard ends with it and the GIL is held
            // again for py::cast. A guard in the outer lambda would still be active during the
            // cast.
            Tensor map = [&] {
                py::gil_scoped_release released;
                return imaging::canny(gray, s);
            }();
            return py::cast(std::move(map));
        }
        imaging::ByteMap map = [&] {
            py::gil_scoped_release released;
            return imaging::canny_bytes(gray, s, static_cast<std::uint8_t>(on));
        }();
        return as_python(std::move(map));
    }, settings(low, high, blur, suppression, threads, framed, border, unscaled));
}

py::tuple suppressed_pixels(const py::buffer& image, int blur, Suppression suppression, int threads, Border border) {
    return with_largest([&](const CannySettings& s) {
        return on_gray(image, "canny", [&](auto gray) { return imaging::suppressed_gradient(gray, s); });
    }, settings(0.0f, 0.0f, blur, suppression, threads, false, border, false));
}

py::tuple suppressed_tensor(const Tensor& image, int blur, Suppression suppression, int threads, Border border) {
    const imaging::GrayImage<float> gray = gray_of_tensor(image);
    return with_largest([&](const CannySettings& s) {
        // The guard may last to the end of this lambda, unlike in canny_tensor, since it returns a
        // C++ value and with_largest converts it after the guard is gone.
        py::gil_scoped_release released;
        return imaging::suppressed_gradient(gray, s);
    }, settings(0.0f, 0.0f, blur, suppression, threads, false, border, false));
}

// (blur, low, high, noise, contrast) of the rule for a whole picture: thresholds unscaled.
py::tuple choose(const py::buffer& image, int blur, int threads) {
    if (threads < 1) throw std::invalid_argument("choose: threads must be >= 1");
    const imaging::automatic::Choice choice =
        on_gray(image, "canny", [&](auto gray) { return imaging::automatic::choose(gray, blur, threads); });
    return py::make_tuple(choice.blur, choice.low, choice.high, choice.noise, choice.contrast);
}

Tensor suppress_along_gradient(const Tensor& gradient, const Tensor& blurred) {
    if (blurred.rank != 2) throw std::invalid_argument("suppress_along_gradient: expected a 2-D blurred image");
    py::gil_scoped_release released;
    return imaging::suppress_along_gradient(gradient, blurred);
}

// Positional, the shortest digits that read back as the same float32 (the closest of them), no
// trailing point, zeros after the digits of a large value: NumPy's
// format_float_positional(np.float32(value), unique=True, trim="-").
std::string float32_text(double value) {
    // Ample room: the shortest scientific form of a float32 has at most 9 digits, so with sign,
    // point and a two-digit exponent it takes at most 15 characters. That is why the error code in
    // written is not looked at.
    char text[64];
    // Narrowing to float comes first, so that the digits are the shortest for the float32: 0.1
    // gives 1e-01.
    const auto written = std::to_chars(text, text + sizeof text, static_cast<float>(value), std::chars_format::scientific);
    const std::string scientific(text, written.ptr);  // [-]d[.ddd]e(+|-)xx, or inf, nan
    const std::size_t e = scientific.find('e');
    if (e == std::string::npos) return scientific;
    const bool negative = scientific[0] == '-';
    std::string digits;
    // negative counts as 1 or 0 here and skips the sign; dropping the point leaves the bare
    // digits, so -1.25e-03 gives 125.
    for (std::size_t i = negative; i < e; ++i)
        if (scientific[i] != '.') digits += scientific[i];
    const int exponent = std::stoi(scientific.substr(e + 1));
    const int count = static_cast<int>(digits.size());
    std::string positional;
    // The exponent is the place of the first digit, and three cases follow. 1.25e-03 has exponent
    // -3, so two zeros go before the digits: 0.00125. 1.5e+03 has 2 digits and exponent 3, so 3 -
    // 1 = 2 zeros follow: 1500. 1.2345e+02 has the point inside its digits, after 2 + 1 of them:
    // 123.45. Zero is 0e+00 and takes the second case with no zeros added, giving 0.
    if (exponent < 0)
        positional = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    else if (exponent >= count - 1)
        positional = digits + std::string(static_cast<std::size_t>(exponent - (count - 1)), '0');
    else
        positional = digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    return (negative ? "-" : "") + positional;
}

}  // namespace

void bind_detector(py::module_& m) {
    // finalize creates the Python enum and adds it to the module. As a plain enum.Enum, its
    // members are not equal to integers.
    py::native_enum<Suppression>(m, "Suppression", "enum.Enum",
                                 "Which neighbours a pixel of the gradient must exceed to stay.")
        .value("along_gradient", Suppression::along_gradient, "its two neighbours along its gradient's direction")
        .value("any_direction", Suppression::any_direction, "its two neighbours along one of four directions")
        .finalize();
    py::native_enum<Border>(m, "Border", "enum.Enum", "What lies beyond the picture's border for the detector.")
        .value("none", Border::none, "nothing: the edge map loses the margin on each side")
        .value("reflect101", Border::reflect101, "the picture mirrored about its edge pixels")
        .finalize();
    // No constructor is bound, so Python gets instances only from as_python.
    py::class_<EdgeBytes>(m, "EdgeBytes", py::buffer_protocol(),
                          "An edge map of one byte per pixel, seen through the buffer protocol.")
        .def_buffer(&edge_bytes_buffer)
        .def_property_readonly("shape", [](const EdgeBytes& bytes) {
            return py::make_tuple(bytes.map.rows, bytes.map.cols);
        }, "(rows, cols)");
    // The names go to the parameters by position, so this list must keep the order of
    // canny_pixels. None has a default.
    m.def("canny_pixels", &canny_pixels, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur"),
          py::arg("suppression"), py::arg("threads"), py::arg("framed"), py::arg("border"), py::arg("unscaled"),
          py::arg("on"),
          "(edge map, largest unscaled magnitude) of uint8, uint16 or float32 rows: a float32 Tensor for on=0, else "
          "EdgeBytes that are `on` on edges.");
    m.def("canny_tensor", &canny_tensor, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur"),
          py::arg("suppression"), py::arg("threads"), py::arg("framed"), py::arg("border"), py::arg("unscaled"),
          py::arg("on"), "(edge map, largest unscaled magnitude) of a rank-2 tensor, as canny_pixels gives it.");
    m.def("suppressed_pixels", &suppressed_pixels, py::arg("image"), py::arg("blur"), py::arg("suppression"),
          py::arg("threads"), py::arg("border"), "(suppressed gradient, largest unscaled magnitude).");
    m.def("suppressed_tensor", &suppressed_tensor, py::arg("image"), py::arg("blur"), py::arg("suppression"),
          py::arg("threads"), py::arg("border"), "(suppressed gradient, largest unscaled magnitude).");
    m.def("choose", &choose, py::arg("image"), py::arg("blur"), py::arg("threads"),
          "(blur, low, high, noise, contrast) chosen for uint8, uint16 or float32 rows; blur 0: chosen too. "
          "Unscaled thresholds.");
    m.def("measure", [](const py::buffer& block, const std::tuple<int, int, int, int, int, int>& place) {
        // The tuple and Part share one order; six ints in a row give the compiler nothing to catch
        // a swap with.
        const auto [rows, cols, first_row, end_row, first_col, end_col] = place;
        const imaging::automatic::Part part{rows, cols, first_row, end_row, first_col, end_col};
        imaging::automatic::Statistics statistics;
        on_gray(block, "canny", [&](auto gray) { statistics = imaging::automatic::measure(gray, part); });
        // An array_t made from a size and a pointer with no owner copies the values, which is
        // needed here because statistics ends with this call.
        return py::make_tuple(py::array_t<float>(static_cast<py::ssize_t>(statistics.residuals.size()),
                                                 statistics.residuals.data()),
                              py::array_t<float>(static_cast<py::ssize_t>(statistics.block_sums.size()),
                                                 statistics.block_sums.data()),
                              statistics.block);
    }, py::arg("block"), py::arg("place"),
          "(residuals, block sums, block side) of a part (rows, cols, first_row, end_row, first_col, end_col) "
          "of a picture, its block covering the part and the ring around it.");
    using Values = py::array_t<float, py::array::c_style | py::array::forcecast>;
    m.def("choose_from", [](const Values& residuals, const Values& block_sums, int block, int blur) {
        const auto values = [](const Values& array) {
            // forcecast and c_style turn other dtypes and strided arrays into contiguous float32
            // values, so this range covers exactly the elements.
            return std::vector<float>(array.data(), array.data() + array.size());
        };
        // Copied into C++ vectors while the GIL is held, so the choice below reads no memory that
        // Python code could change meanwhile.
        imaging::automatic::Statistics statistics{values(residuals), values(block_sums), block};
        imaging::automatic::Choice choice{};
        {
            py::gil_scoped_release released;
            choice = imaging::automatic::choose(statistics, blur);
        }
        return py::make_tuple(choice.blur, choice.low, choice.high, choice.noise, choice.contrast);
    }, py::arg("residuals"), py::arg("block_sums"), py::arg("block"), py::arg("blur"),
          "The choice of `choose` from the statistics of every part of a picture.");
    // largest is the second item of the tuples that the canny and suppressed functions return, so
    // a caller can learn the thresholds of a run without repeating it.
    m.def("applied_thresholds", [](float low, float high, float largest, bool unscaled) {
        const imaging::rules::Thresholds t = imaging::rules::applied_thresholds(low, high, largest, unscaled);
        return py::make_tuple(t.low, t.high);
    }, py::arg("low"), py::arg("high"), py::arg("largest"), py::arg("unscaled"),
          "The thresholds that hysteresis applies, for the largest unscaled magnitude.");
    m.def("float32_text", &float32_text, py::arg("value"), "The shortest positional text of the float32 nearest to `value`.");
    m.def("largest_magnitude", [](const Tensor& blurred) {
        py::gil_scoped_release released;
        return imaging::largest_magnitude(blurred);
    }, py::arg("blurred"), "The largest unscaled Sobel magnitude of a blurred picture.");
    m.def("most_blur", [] { return imaging::automatic::most_blur; }, "The most blur passes the automatic choice takes.");
    m.def("suppress_along_gradient", &suppress_along_gradient, py::arg("gradient"), py::arg("blurred"));

    m.def("margin", &imaging::rules::margin, py::arg("blur"),
          "Pixels lost on each side of the picture: 2 per blur pass, 1 for the Sobel kernels.");
    m.def("blur_margin", &imaging::rules::blur_margin, py::arg("blur"), "Pixels lost on each side by the blur passes.");
    m.def("smallest_side", &imaging::rules::smallest_side, py::arg("blur"),
          "The smallest side of a picture the detector takes.");
    m.def("tile_halo", &imaging::rules::tile_halo, py::arg("blur"),
          "Pixels a tile of the edge map reads around itself.");
    m.def("usable_cores", &imaging::schedules::usable_cores, "The processors this process may run on.");

    m.def("isa", [] { return std::string(imaging::kernels::active().name); },
          "The instruction set whose kernels run here.");
    m.def("runnable_isas", [] {
        // Filled in the order of runnable(); pybind11/stl.h then turns the vector into a list.
        std::vector<std::string> names;
        for (const auto* table : imaging::kernels::runnable()) names.emplace_back(table->name);
        return names;
    }, "The instruction sets of this build that this CPU runs, best first.");
}

}  // namespace quorvale::native
