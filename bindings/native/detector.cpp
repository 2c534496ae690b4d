// The detector for the package: the fused schedule in one GIL-free call, the suppression along
// the gradient, the detector's geometry and the instruction sets.
#include <string>
#include <vector>

#include <pybind11/native_enum.h>
#include <pybind11/stl.h>

#include "bindings/tensor_caster.hpp"
#include "imaging/detector_rules.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/schedules/canny.hpp"
#include "imaging/schedules/thread_pool.hpp"
#include "native.hpp"

namespace quorvale::native {

namespace {

using Tensor = tensor::Tensor<float>;
using imaging::CannySettings;
using imaging::Suppression;

// The package has checked every argument, with the messages its users see; imaging::canny's own
// checks are the safety net of a direct call.
// Calls compute(GrayImage<uint8_t or float>) on rows of bytes or of float32 values, without
// the GIL.
template <typename Compute>
Tensor on_pixels(const py::buffer& image, Compute compute) {
    const py::buffer_info view = image.request();
    if (is_gray32(view)) {
        const imaging::GrayImage<float> gray = gray32(view, "canny");
        py::gil_scoped_release released;
        return compute(gray);
    }
    const imaging::GrayImage<std::uint8_t> gray = gray8(view, "canny");
    py::gil_scoped_release released;
    return compute(gray);
}

imaging::GrayImage<float> gray_of_tensor(const Tensor& image) {
    if (image.rank != 2) throw std::invalid_argument("canny: expected a 2-D grayscale image");
    return {image.data, image.dims[1], image.dims[0], image.dims[1]};
}

// The package has checked every argument, with the messages its users see; imaging::canny's own
// checks are the safety net of a direct call.
Tensor canny_pixels(const py::buffer& image, float low, float high, int blur, Suppression suppression, int threads,
                    bool framed) {
    const CannySettings s{low, high, blur, suppression, threads, framed};
    return on_pixels(image, [&](auto gray) { return imaging::canny(gray, s); });
}

Tensor canny_tensor(const Tensor& image, float low, float high, int blur, Suppression suppression, int threads,
                    bool framed) {
    const CannySettings s{low, high, blur, suppression, threads, framed};
    const imaging::GrayImage<float> gray = gray_of_tensor(image);
    py::gil_scoped_release released;
    return imaging::canny(gray, s);
}

Tensor suppressed_pixels(const py::buffer& image, int blur, Suppression suppression, int threads) {
    const CannySettings s{0.0f, 0.0f, blur, suppression, threads};
    return on_pixels(image, [&](auto gray) { return imaging::suppressed_gradient(gray, s); });
}

Tensor suppressed_tensor(const Tensor& image, int blur, Suppression suppression, int threads) {
    const CannySettings s{0.0f, 0.0f, blur, suppression, threads};
    const imaging::GrayImage<float> gray = gray_of_tensor(image);
    py::gil_scoped_release released;
    return imaging::suppressed_gradient(gray, s);
}

Tensor suppress_along_gradient(const Tensor& gradient, const Tensor& blurred) {
    if (blurred.rank != 2) throw std::invalid_argument("suppress_along_gradient: expected a 2-D blurred image");
    py::gil_scoped_release released;
    return imaging::suppress_along_gradient(gradient, blurred);
}

}  // namespace

void bind_detector(py::module_& m) {
    py::native_enum<Suppression>(m, "Suppression", "enum.Enum",
                                 "Which neighbours a pixel of the gradient must exceed to stay.")
        .value("along_gradient", Suppression::along_gradient, "its two neighbours along its gradient's direction")
        .value("any_direction", Suppression::any_direction, "its two neighbours along one of four directions")
        .finalize();
    m.def("canny_pixels", &canny_pixels, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur"),
          py::arg("suppression"), py::arg("threads"), py::arg("framed") = false);
    m.def("canny_tensor", &canny_tensor, py::arg("image"), py::arg("low"), py::arg("high"), py::arg("blur"),
          py::arg("suppression"), py::arg("threads"), py::arg("framed") = false);
    m.def("suppressed_pixels", &suppressed_pixels, py::arg("image"), py::arg("blur"), py::arg("suppression"),
          py::arg("threads"));
    m.def("suppressed_tensor", &suppressed_tensor, py::arg("image"), py::arg("blur"), py::arg("suppression"),
          py::arg("threads"));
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
        std::vector<std::string> names;
        for (const auto* table : imaging::kernels::runnable()) names.emplace_back(table->name);
        return names;
    }, "The instruction sets of this build that this CPU runs, best first.");
}

}  // namespace quorvale::native
