// libquorvale_codecs.so: OpenCV's imgcodecs behind the table the core loads when it first reads
// or encodes through OpenCV.
#include <opencv2/imgcodecs.hpp>

#include "imaging/opencv_libraries.hpp"

extern "C" __attribute__((visibility("default"))) const imaging::OpenCvCodecs* quorvale_opencv_codecs() {
    static const imaging::OpenCvCodecs codecs{
        [](const std::string& path, int flags) { return cv::imread(path, flags); },
        [](const cv::Mat& buffer, int flags) { return cv::imdecode(buffer, flags); },
        [](const std::string& extension, const cv::Mat& picture, std::vector<unsigned char>& encoded) {
            return cv::imencode(extension, picture, encoded);
        },
    };
    return &codecs;
}
