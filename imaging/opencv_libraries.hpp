// OpenCV's codecs and windows, each loaded the first time it is needed. The codec library pulls
// in over a hundred libraries (GDAL and what it reads) and takes about 100 ms to load and 4 ms
// more on every fork after it; a run that reads JPEG and TIFF files through libjpeg and libtiff
// and writes its PNG files itself never needs it, nor a window.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace imaging {

// What the code here calls of OpenCV's imgcodecs, as the functions of that name.
struct OpenCvCodecs {
    cv::Mat (*imread)(const std::string& path, int flags);
    cv::Mat (*imdecode)(const cv::Mat& buffer, int flags);
    bool (*imencode)(const std::string& extension, const cv::Mat& picture, std::vector<unsigned char>& encoded);
};

// What the code here calls of OpenCV's highgui, as the functions of that name.
struct OpenCvWindows {
    void (*namedWindow)(const std::string& name, int flags);
    void (*setWindowTitle)(const std::string& name, const std::string& title);
    void (*createTrackbar)(const std::string& trackbar, const std::string& window, int maximum);
    void (*setTrackbarMin)(const std::string& trackbar, const std::string& window, int minimum);
    void (*setTrackbarPos)(const std::string& trackbar, const std::string& window, int position);
    int (*getTrackbarPos)(const std::string& trackbar, const std::string& window);
    void (*imshow)(const std::string& window, const cv::Mat& picture);
    int (*waitKey)(int delay_ms);
    double (*getWindowProperty)(const std::string& window, int property);
    void (*destroyWindow)(const std::string& window);
};

// Loaded once per process, from the folder of the module or program this is linked into, or
// from the quorvale/ folder beside it; throws std::runtime_error naming the library when it
// cannot be loaded.
const OpenCvCodecs& opencv_codecs();
const OpenCvWindows& opencv_windows();

// The file names of the two libraries, and the names of the functions that hand out their tables.
inline constexpr const char* codecs_library = "libquorvale_codecs.so.1";
inline constexpr const char* windows_library = "libquorvale_windows.so.1";
inline constexpr const char* codecs_entry = "quorvale_opencv_codecs";
inline constexpr const char* windows_entry = "quorvale_opencv_windows";

}  // namespace imaging
