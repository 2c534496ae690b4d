// The tuning window over OpenCV's high-level window functions.
#include "tuning_window.hpp"

#include <algorithm>
#include <stdexcept>

#include <opencv2/highgui.hpp>

#include "window_system.hpp"

namespace imaging {

void open_tuning_window(const std::string& title, const std::vector<Trackbar>& trackbars) {
    {
        const WindowSystemCheck window_system;  // held until OpenCV's windows have connected
        if (!window_system.reachable())
            throw std::runtime_error(window_system_unreachable("tuning_window"));
        // The picture at 1:1, without the toolbar and status bar around it.
        cv::namedWindow(title, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    }
    for (const Trackbar& bar : trackbars) {
        if (bar.minimum > bar.maximum)
            throw std::invalid_argument("tuning_window: trackbar '" + bar.name + "' has minimum > maximum");
        cv::createTrackbar(bar.name, title, nullptr, bar.maximum);
        cv::setTrackbarMin(bar.name, title, bar.minimum);
        cv::setTrackbarPos(bar.name, title, std::clamp(bar.position, bar.minimum, bar.maximum));
    }
}

void show_picture(const std::string& title, const cv::Mat& picture) {
    if (picture.depth() != CV_8U || (picture.channels() != 1 && picture.channels() != 3))
        throw std::invalid_argument("tuning_window: pictures are 8-bit gray or 8-bit BGR");
    cv::imshow(title, picture);
}

int trackbar_position(const std::string& title, const std::string& trackbar) {
    return cv::getTrackbarPos(trackbar, title);
}

void set_trackbar_position(const std::string& title, const std::string& trackbar, int position) {
    cv::setTrackbarPos(trackbar, title, position);
}

int wait_key(int delay_ms) { return cv::waitKey(std::max(delay_ms, 1)); }

bool window_open(const std::string& title) {
    return cv::getWindowProperty(title, cv::WND_PROP_VISIBLE) > 0;
}

void close_window(const std::string& title) {
    cv::destroyWindow(title);
    cv::waitKey(1);  // lets the window system take the window down now
}

}  // namespace imaging
