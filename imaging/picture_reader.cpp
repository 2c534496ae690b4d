// The package's reader: TIFF through libtiff, every other decoded format through OpenCV at its
// stored depth and colours, then colour made gray by the one rule.
#include "imaging/picture_reader.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "imaging/gray_rule.hpp"
#include "imaging/jpeg_reader.hpp"
#include "imaging/opencv_libraries.hpp"
#include "imaging/picture_formats.hpp"
#include "imaging/tiff_reader.hpp"

namespace imaging {

namespace {

[[noreturn]] void no_image_data() { throw std::runtime_error("read_picture: No image data"); }

// One of OpenCV's limits, read as OpenCV reads it: a number, which may end in KB or MB.
std::uint64_t opencv_limit(const char* variable, std::uint64_t fallback) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text, &end, 10);
    if (end == text) return fallback;
    const std::string unit(end);
    if (unit == "KB" || unit == "Kb" || unit == "kb") return number << 10;
    if (unit == "MB" || unit == "Mb" || unit == "mb") return number << 20;
    return unit.empty() ? number : fallback;
}

const char* depth_name(int depth) {
    switch (depth) {
    case CV_8U: return "uint8";
    case CV_8S: return "int8";
    case CV_16U: return "uint16";
    case CV_16S: return "int16";
    case CV_32S: return "int32";
    case CV_32F: return "float32";
    case CV_64F: return "float64";
    default: return "unknown";
    }
}

// Colour samples of 8 or 16 bits as gray, straight from the decoded rows.
template <typename Sample, int channels>
void gray_of_colour_rows(const cv::Mat& stored, bool rgb, cv::Mat& gray) {
    const int red = rgb ? 0 : 2, blue = rgb ? 2 : 0;
    for (int r = 0; r < stored.rows; ++r) {
        const Sample* in = stored.ptr<Sample>(r);
        float* out = gray.ptr<float>(r);
        if constexpr (sizeof(Sample) == 1) {
            for (int c = 0; c < stored.cols; ++c, in += channels)
                out[c] = gray_of_byte_sum(299 * in[red] + 587 * in[1] + 114 * in[blue]);
        } else {
            for (int c = 0; c < stored.cols; ++c, in += channels) out[c] = gray_of_samples(in[red], in[1], in[blue]);
        }
    }
}

template <typename Sample>
void gray_of_colour_rows(const cv::Mat& stored, bool rgb, cv::Mat& gray) {
    if (stored.channels() == 3)
        gray_of_colour_rows<Sample, 3>(stored, rgb, gray);
    else
        gray_of_colour_rows<Sample, 4>(stored, rgb, gray);
}

// OpenCV's Mat of 1, 3 or 4 channels (B, G, R, A; or R, G, B for `rgb`) as gray.
Picture gray_of_mat(const cv::Mat& stored, bool rgb, Levels levels) {
    Picture picture{{}, depth_name(stored.depth()), stored.channels(), 0};
    if (stored.type() == CV_8UC1 || (stored.type() == CV_16UC1 && levels == Levels::kept_16_bit)) {
        picture.gray = stored;
        return picture;
    }
    const int channels = stored.channels();
    if ((channels == 3 || channels == 4) && (stored.depth() == CV_8U || stored.depth() == CV_16U)) {
        picture.gray.create(stored.rows, stored.cols, CV_32FC1);
        if (stored.depth() == CV_8U)
            gray_of_colour_rows<std::uint8_t>(stored, rgb, picture.gray);
        else
            gray_of_colour_rows<std::uint16_t>(stored, rgb, picture.gray);
        return picture;
    }
    // Widened a row at a time: the whole picture as doubles would hold twice its float size.
    cv::Mat values;
    picture.gray.create(stored.rows, stored.cols, CV_32FC1);
    for (int r = 0; r < stored.rows; ++r) {
        stored.row(r).convertTo(values, CV_64F);  // exact for every depth OpenCV decodes
        const double* in = values.ptr<double>();
        float* out = picture.gray.ptr<float>(r);
        for (int c = 0; c < stored.cols; ++c, in += channels) {
            if (channels == 1) {
                out[c] = static_cast<float>(in[0]);
                picture.rounded += static_cast<double>(out[c]) != in[0] && !std::isnan(in[0]);
            } else {
                out[c] = rgb ? gray_of(in[0], in[1], in[2]) : gray_of(in[2], in[1], in[0]);
            }
        }
    }
    return picture;
}

bool is_regular_file(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

void prepare_decoders() {
    // A PNG file of one black pixel.
    static const unsigned char png[] = {
        137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0,
        58, 126, 155, 85, 0, 0, 0, 10, 73, 68, 65, 84, 8, 29, 99, 96, 0, 0, 0, 2, 0, 1, 207, 200, 53, 229, 0,
        0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130};
    opencv_codecs().imdecode(cv::Mat(1, static_cast<int>(sizeof png), CV_8UC1, const_cast<unsigned char*>(png)),
                             cv::IMREAD_UNCHANGED);
}

bool decoded_by_opencv(std::string_view start) {
    const PictureFormat* format = identify_picture(start);
    return format != nullptr && format->decoded && std::strcmp(format->name, "TIFF") != 0 &&
           std::strcmp(format->name, "JPEG") != 0;
}

bool within_decoder_limits(std::uint64_t rows, std::uint64_t cols) {
    return cols <= opencv_limit("OPENCV_IO_MAX_IMAGE_WIDTH", std::uint64_t{1} << 20) &&
           rows <= opencv_limit("OPENCV_IO_MAX_IMAGE_HEIGHT", std::uint64_t{1} << 20) &&
           rows * cols <= opencv_limit("OPENCV_IO_MAX_IMAGE_PIXELS", std::uint64_t{1} << 30);
}

Picture read_picture(const std::string& path, Levels levels) {
    if (!is_regular_file(path)) no_image_data();
    const std::string start = picture_start(path);
    const PictureFormat* format = identify_picture(start);
    if (format == nullptr || !format->decoded) no_image_data();
    if (std::strcmp(format->name, "TIFF") == 0) return read_tiff(path, levels);
    if (std::strcmp(format->name, "JPEG") == 0) {
        if (!jpeg_pixels_fit_file(path)) no_image_data();
        Picture plain;
        if (read_plain_jpeg(path, plain)) return plain;
    }
    cv::Mat stored;
    try {
        // Any depth and any colours, as viewers show the picture (EXIF orientation applied).
        stored = opencv_codecs().imread(path, cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR);
    } catch (const cv::Exception&) {
        no_image_data();
    }
    if (stored.data == nullptr || stored.empty()) no_image_data();
    // OpenCV's PAM decoder leaves colour in R, G, B order.
    const bool rgb = start.compare(0, 2, "P7") == 0;
    return gray_of_mat(stored, rgb, levels);
}

}  // namespace imaging
