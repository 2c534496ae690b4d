// The tuning window over OpenCV's high-level window functions.
#include "tuning_window.hpp"

#include <algorithm>
#include <stdexcept>

#include <opencv2/highgui.hpp>

#include "opencv_libraries.hpp"
#include "window_system.hpp"

namespace imaging {

namespace {

// The name OpenCV knows the window by. Its Qt windows are looked up by name read as Latin-1 in
// some calls and as UTF-8 in others, so a name beyond ASCII finds no window: non-ASCII bytes
// become '?' here, and the title shown is set apart from the name.
std::string window_name(const std::string& title) {
    std::string name = title;
    std::replace_if(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }, '?');
    return name;
}

}  // namespace

void open_tuning_window(const std::string& title, const std::vector<Trackbar>& trackbars) {
    {
        const WindowSystemCheck window_system;  // held until OpenCV's windows have connected
        if (!window_system.reachable())
            throw std::runtime_error(window_system_unreachable("tuning_window"));
        // The picture at 1:1, without the toolbar and status bar around it.
        opencv_windows().namedWindow(window_name(title), cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    }
    const std::string name = window_name(title);
    if (name != title) opencv_windows().setWindowTitle(name, title);
    for (const Trackbar& bar : trackbars) {
        if (bar.minimum > bar.maximum)
            throw std::invalid_argument("tuning_window: trackbar '" + bar.name + "' has minimum > maximum");
        opencv_windows().createTrackbar(bar.name, name, bar.maximum);
        opencv_windows().setTrackbarMin(bar.name, name, bar.minimum);
        opencv_windows().setTrackbarPos(bar.name, name, std::clamp(bar.position, bar.minimum, bar.maximum));
    }
}

void show_picture(const std::string& title, const cv::Mat& picture) {
    if (picture.depth() != CV_8U || (picture.channels() != 1 && picture.channels() != 3))
        throw std::invalid_argument("tuning_window: pictures are 8-bit gray or 8-bit BGR");
    opencv_windows().imshow(window_name(title), picture);
}

int trackbar_position(const std::string& title, const std::string& trackbar) {
    return opencv_windows().getTrackbarPos(trackbar, window_name(title));
}

void set_trackbar_position(const std::string& title, const std::string& trackbar, int position) {
    opencv_windows().setTrackbarPos(trackbar, window_name(title), position);
}

int wait_key(int delay_ms) { return opencv_windows().waitKey(std::max(delay_ms, 1)); }

bool window_open(const std::string& title) {
    return opencv_windows().getWindowProperty(window_name(title), cv::WND_PROP_VISIBLE) > 0;
}

void close_window(const std::string& title) {
    opencv_windows().destroyWindow(window_name(title));
    opencv_windows().waitKey(1);  // lets the window system take the window down now
}

}  // namespace imaging
