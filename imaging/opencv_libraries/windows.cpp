// libquorvale_windows.so: OpenCV's highgui (and with it Qt) behind the table the core loads
// when it first opens a window.
#include <opencv2/highgui.hpp>

#include "imaging/opencv_libraries.hpp"

// Wraps highgui calls in captureless lambdas, which convert to the plain function pointers of the
// table. The loader finds this function by name with dlsym, so it needs C linkage and default
// visibility.
extern "C" __attribute__((visibility("default"))) const imaging::OpenCvWindows* quorvale_opencv_windows() {
    // Filled by position, so the order must follow the struct's fields: swapping setTrackbarMin
    // and setTrackbarPos would still compile, as their signatures match.
    static const imaging::OpenCvWindows windows{
        [](const std::string& name, int flags) { cv::namedWindow(name, flags); },
        [](const std::string& name, const std::string& title) { cv::setWindowTitle(name, title); },
        [](const std::string& trackbar, const std::string& window, int maximum) {
            // No variable is bound to the trackbar, so its position has to be read through
            // getTrackbarPos.
            cv::createTrackbar(trackbar, window, nullptr, maximum);
        },
        [](const std::string& trackbar, const std::string& window, int minimum) {
            cv::setTrackbarMin(trackbar, window, minimum);
        },
        [](const std::string& trackbar, const std::string& window, int position) {
            cv::setTrackbarPos(trackbar, window, position);
        },
        [](const std::string& trackbar, const std::string& window) { return cv::getTrackbarPos(trackbar, window); },
        [](const std::string& window, const cv::Mat& picture) { cv::imshow(window, picture); },
        [](int delay_ms) { return cv::waitKey(delay_ms); },
        [](const std::string& window, int property) { return cv::getWindowProperty(window, property); },
        [](const std::string& window) { cv::destroyWindow(window); },
    };
    // The table is static because the loader keeps a reference to it after this returns.
    return &windows;
}
