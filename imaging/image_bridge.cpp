// Image files to tensors and tensors to windows, through OpenCV's codecs and window functions.
#include "image_bridge.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <string_view>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>

#include "opencv_libraries.hpp"
#include "picture_formats.hpp"
#include "jpeg_reader.hpp"
#include "tiff_reader.hpp"
#include "window_system.hpp"

namespace imaging {

using Tensor = tensor::Tensor<float>;

namespace {

// Only regular files are decoded: opening a FIFO blocks until some writer opens it, with the
// interpreter lock held, and a device can be read without end.
bool is_regular_file(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A file goes to OpenCV's decoders only when it is a picture of a format that is decoded. Radiance
// HDR is not: OpenCV 4.6's decoder leaks the file's descriptor on every malformed header, and it
// decodes a valid file to 32-bit floats, which mat2tensor refuses anyway.
bool is_decoded_picture(const std::string& path) {
    const PictureFormat* format = identify_picture(picture_start(path));
    if (format == nullptr || !format->decoded) return false;
    // OpenCV's TIFF and JPEG decoders fill the picture a header claims, however little of it the
    // file holds.
    const std::string_view name = format->name;
    if (name == "TIFF") return tiff_data_lies_in_file(path);
    return name != "JPEG" || jpeg_pixels_fit_file(path);
}

}  // namespace

cv::Mat read_gray(const std::string& path) {
    cv::Mat image;
    if (is_regular_file(path) && is_decoded_picture(path)) {
        try {
            image = opencv_codecs().imread(path, cv::IMREAD_GRAYSCALE);
        } catch (const cv::Exception&) {
            // Some hostile files (a header claiming a huge size) make OpenCV throw, not fail.
            image.release();
        }
    }
    if (image.data == nullptr) throw std::runtime_error("read_gray: No image data");
    return image;
}

Tensor mat2tensor(const cv::Mat& image) {
    if (image.empty()) throw std::runtime_error("mat2tensor: empty Mat");
    if (image.type() != CV_8UC1) throw std::runtime_error("mat2tensor: unsupported image format");
    const int rows = image.rows;
    const int cols = image.cols;
    Tensor result(rows, cols, tensor::uninitialized);
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* pixel = image.ptr<std::uint8_t>(r);
        float* element = result.data + static_cast<std::size_t>(r) * cols;
        for (int c = 0; c < cols; ++c) element[c] = static_cast<float>(pixel[c]);
    }
    return result;
}

cv::Mat tensor2mat(const Tensor& image) {
    if (image.rank != 2) throw std::runtime_error("tensor2mat: unsupported image format");
    const int rows = image.dims[0];
    const int cols = image.dims[1];
    cv::Mat result(rows, cols, CV_8UC1);
    for (int r = 0; r < rows; ++r) {
        const float* element = image.data + static_cast<std::size_t>(r) * cols;
        std::uint8_t* pixel = result.ptr<std::uint8_t>(r);
        for (int c = 0; c < cols; ++c) pixel[c] = float_to_byte(element[c]);
    }
    return result;
}

void show_tensor(Tensor image, std::string title, int delay_ms) {
    {
        const WindowSystemCheck window_system;  // held until OpenCV's windows have connected
        if (!window_system.reachable())
            throw std::runtime_error(window_system_unreachable("show_tensor"));
        opencv_windows().namedWindow(title, cv::WINDOW_AUTOSIZE);
    }
    opencv_windows().imshow(title, tensor2mat(image));
    opencv_windows().waitKey(delay_ms);
}

}  // namespace imaging
