// imread and imshow: image files in, windows out.
#include <stdexcept>
#include <string>

#include "../imaging/image_bridge.hpp"
#include "bindings.hpp"

namespace quorvale::bindings {

namespace {

using Tensor = tensor::Tensor<float>;

// OpenCV takes C strings: a NUL byte would silently cut the text short.
void refuse_nul(const std::string& text, const char* message) {
    if (text.find('\0') != std::string::npos) throw std::runtime_error(message);
}

Tensor imread(const std::string& path) {
    if (path.empty()) throw std::runtime_error("imread: path is empty");
    refuse_nul(path, "imread: path contains a NUL byte");
    return imaging::mat2tensor(imaging::read_gray(path));
}

void imshow(Tensor image, std::string title, int delay_ms) {
    refuse_nul(title, "imshow: title contains a NUL byte");
    imaging::show_tensor(std::move(image), std::move(title), delay_ms);
}

}  // namespace

void bind_image_io(py::module_& m) {
    m.def("imread", &imread, py::arg("path"), "Read an image as grayscale Tensor<float>.",
          without_gil());
    m.def("imshow", &imshow, py::arg("tensor"), py::arg("title") = "Plexwright",
          py::arg("delay_ms") = 0, "Show a tensor in an OpenCV window.");
}

}  // namespace quorvale::bindings
