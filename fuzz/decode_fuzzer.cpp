// Fuzzes decoding arbitrary bytes from a file through read_gray and mat2tensor: every input
// gives a tensor of the decoded gray levels, "read_gray: No image data", or, should OpenCV
// decode a format to other than 8 bits although asked for gray, "mat2tensor: unsupported image
// format"; nothing else. Only files of a format that is decoded ever give pixels, and no input
// may crash a decoder that such a file reaches. The package's reader (read_picture: libtiff for
// TIFF, OpenCV at any depth for the rest) takes every input too: gray levels as 8-bit bytes or
// float32, "read_picture: No image data", or a layout it names as not read; read with the 16-bit
// levels kept, the same values.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <opencv2/core/utils/logger.hpp>

#include "fuzz_input.hpp"

#include "imaging/image_bridge.hpp"
#include "imaging/picture_formats.hpp"
#include "imaging/picture_reader.hpp"

namespace {

std::string path;

using fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    const char* directory = std::getenv("TMPDIR");
    path = std::string(directory ? directory : "/tmp") + "/decode_fuzzer." +
           std::to_string(getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "cannot write the input file");
    check(std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0, "short write");
    struct RemoveFile {
        ~RemoveFile() { std::remove(path.c_str()); }
    } remove_file;
    try {
        const imaging::Picture picture = imaging::read_picture(path);
        check(picture.gray.type() == CV_8UC1 || picture.gray.type() == CV_32FC1, "read_picture's type");
        check(picture.channels >= 1 && picture.rounded >= 0, "read_picture's description");
        if (size % 2 == 1) {  // half the inputs: 16-bit levels kept, which must widen to the same values
            const imaging::Picture levels = imaging::read_picture(path, imaging::Levels::kept_16_bit);
            check(levels.gray.size() == picture.gray.size(), "the kept levels' extents");
            if (levels.gray.type() == CV_16UC1) {
                check(picture.gray.type() == CV_32FC1, "16-bit levels kept from a byte picture");
                cv::Mat widened;
                levels.gray.convertTo(widened, CV_32F);
                check(cv::norm(widened, picture.gray, cv::NORM_INF) == 0.0, "kept levels unlike their float values");
            } else {
                check(levels.gray.type() == picture.gray.type(), "the kept levels' type");
            }
        }
    } catch (const imaging::UnreadLayout&) {
    } catch (const std::runtime_error& e) {
        check(std::string(e.what()) == "read_picture: No image data", "unexpected message of read_picture");
    }
    try {
        const cv::Mat pixels = imaging::read_gray(path);
        check(pixels.data != nullptr, "read_gray gave no pixels");
        const imaging::PictureFormat* format =
            imaging::identify_picture(std::string_view(reinterpret_cast<const char*>(data), size));
        check(format != nullptr && format->decoded, "a file of a format that is not decoded gave pixels");
        if (pixels.type() != CV_8UC1) {
            try {
                imaging::mat2tensor(pixels);
                check(false, "mat2tensor took a matrix that is not 8-bit gray");
            } catch (const std::runtime_error& e) {
                check(std::string(e.what()) == "mat2tensor: unsupported image format", "type");
            }
            return 0;
        }
        const auto image = imaging::mat2tensor(pixels);
        check(image.rank == 2 && image.dims[0] == pixels.rows && image.dims[1] == pixels.cols,
              "tensor shape");
        for (int r = 0; r < pixels.rows; ++r)
            for (int c = 0; c < pixels.cols; ++c)
                check(image.data[r * pixels.cols + c] == pixels.at<std::uint8_t>(r, c), "levels");
    } catch (const std::runtime_error& e) {
        check(std::string(e.what()) == "read_gray: No image data", "unexpected message");
    }
    return 0;
}
