// The window of `quorvale tune`: trackbars, a picture, and the events, driven from the package.
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/stl.h>

#include "imaging/tuning_window.hpp"
#include "native.hpp"

namespace quorvale::native {

namespace {

// A uint8 array of rows x cols (gray) or rows x cols x 3 (BGR), rows contiguous, as a matrix
// header over its memory.
cv::Mat picture_of(const py::buffer_info& view) {
    const bool gray = view.ndim == 2;
    // The dimension test comes first and short-circuits, so shape[2] and strides[2] are not read
    // for a 2-D array.
    const bool colour = view.ndim == 3 && view.shape[2] == 3 && view.strides[2] == 1;
    // The three spellings of unsigned byte. Signed bytes and bools also have an item size of 1, so
    // the size alone would let them in.
    const bool bytes = view.format == "B" || view.format == "<B" || view.format == "=B";
    // Has to precede the stride checks below, which read a second stride that a 1-D array does not
    // have.
    if (view.itemsize != 1 || !bytes || !(gray || colour))
        throw std::invalid_argument("tuning_window: expected a uint8 array of rows x cols or rows x cols x 3");
    const py::ssize_t pixel = gray ? 1 : 3;
    // Rows may be padded but not overlap or run backwards. A BGR picture 640 pixels wide needs a
    // row stride of at least 1920 bytes; a vertically flipped view has a negative one and is
    // refused.
    if (view.strides[1] != pixel || view.strides[0] < view.shape[1] * pixel)
        throw std::invalid_argument("tuning_window: the rows of the picture must be contiguous");
    // The matrix header stores its extents as int, and the casts below would change a larger
    // value.
    if (view.shape[0] > INT32_MAX || view.shape[1] > INT32_MAX)
        throw std::invalid_argument("tuning_window: the picture is too large");
    // Borrows the pixels without copying them, so the buffer view must outlive the matrix. Passing
    // the row stride lets OpenCV skip any padding.
    return cv::Mat(static_cast<int>(view.shape[0]), static_cast<int>(view.shape[1]), gray ? CV_8UC1 : CV_8UC3,
                   view.ptr, static_cast<std::size_t>(view.strides[0]));
}

void open_tuning_window(const std::string& title, const std::vector<std::tuple<std::string, int, int, int>>& bars) {
    std::vector<imaging::Trackbar> trackbars;
    // The tuple follows the order of Trackbar's fields; with three ints in a row, the compiler
    // would not notice a swap.
    for (const auto& [name, minimum, maximum, position] : bars) trackbars.push_back({name, minimum, maximum, position});
    imaging::open_tuning_window(title, trackbars);
}

void show_picture(const std::string& title, const py::buffer& picture) {
    // Kept in a named local so that the buffer stays held until the drawing call returns.
    const py::buffer_info view = picture.request();
    imaging::show_picture(title, picture_of(view));
}

// The guard takes the GIL back when it goes out of scope, before pybind11 turns the key code into
// a Python int.
int wait_key(int delay_ms) {
    py::gil_scoped_release released;  // the events run here, for as long as the user takes
    return imaging::wait_key(delay_ms);
}

}  // namespace

void bind_tuning_window(py::module_& m) {
    m.def("open_tuning_window", &open_tuning_window, py::arg("title"), py::arg("trackbars"),
          "Open a window with trackbars given as (name, minimum, maximum, position).");
    m.def("show_picture", &show_picture, py::arg("title"), py::arg("picture"),
          "Draw a uint8 gray or BGR picture in the window, at 1:1.");
    // Bound without a wrapper, so unlike wait_key it keeps the GIL for the whole call.
    m.def("trackbar_position", &imaging::trackbar_position, py::arg("title"), py::arg("trackbar"));
    m.def("set_trackbar_position", &imaging::set_trackbar_position, py::arg("title"), py::arg("trackbar"),
          py::arg("position"));
    m.def("wait_key", &wait_key, py::arg("delay_ms"),
          "Run the window events for delay_ms; the key pressed meanwhile, or -1. Releases the GIL.");
    m.def("window_open", &imaging::window_open, py::arg("title"));
    m.def("close_window", &imaging::close_window, py::arg("title"));
}

}  // namespace quorvale::native
