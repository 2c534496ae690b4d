// The edge-detection stages: gaussian_blur, sobel_operator, non_max_suppression, thresholds.
#include <stdexcept>

#include "../imaging/gaussian_blur.hpp"
#include "../imaging/non_max_suppression.hpp"
#include "../imaging/sobel.hpp"
#include "../imaging/thresholds.hpp"
#include "bindings.hpp"

namespace quorvale::bindings {

using Tensor = tensor::Tensor<float>;

namespace {

// The call guard has already released the interpreter lock here, so this body must not touch
// Python objects. An exception leaves through the guard, which takes the lock back before pybind11
// translates it.
Tensor gaussian_blur(const Tensor& image, int times) {
    if (times < 1) throw std::runtime_error("gaussian_blur: times must be >= 1");
    return imaging::gaussian_blur(image, times);
}

Tensor hysterisis(const Tensor& image, float low, float high) {
    if (low < 0 || high < 0) throw std::runtime_error("hysterisis: thresholds must be >= 0");
    // Equal thresholds are accepted, and so is 0 for either; only a low above high is refused,
    // such as 50 with 20.
    if (low > high) throw std::runtime_error("hysterisis: low must be <= high");
    return imaging::hysterisis(image, low, high);
}

}  // namespace

// Wrappers stand in front of the stages whose arguments are checked here; the others are bound
// directly. The image tensors are passed by const reference and converted before the lock is
// released.
void bind_edge_detection(py::module_& m) {
    m.def("gaussian_blur", &gaussian_blur, py::arg("image"), py::arg("times") = 1, without_gil());
    m.def("sobel_operator", &imaging::sobel_operator, py::arg("image"), without_gil());
    m.def("non_max_suppression", &imaging::non_max_suppression, py::arg("image"), without_gil());
    m.def("double_threshold", &imaging::double_threshold, py::arg("image"), py::arg("low"),
          py::arg("high"), without_gil());
    m.def("hysterisis", &hysterisis, py::arg("image"), py::arg("low"), py::arg("high"),
          without_gil());
}

}  // namespace quorvale::bindings
