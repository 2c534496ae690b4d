// Picture files at the depth they store, for the package's detector: gray levels as 8-bit bytes
// when the file holds 8-bit gray, otherwise as float32, colour made gray by imaging::gray_of.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace imaging {

struct Picture {
    cv::Mat gray;            // CV_8UC1 for 8-bit gray files, CV_16UC1 for 16-bit ones read so, else CV_32FC1
    std::string depth;       // of the stored samples: "uint8", "uint16", "int32", "float16", ...
    int channels;            // as stored: 1 gray, 2 gray and alpha, 3 colour, 4 colour and alpha
    std::int64_t rounded;    // stored samples without an exact float32, rounded to the nearest
};

// A file of a format that is decoded but a layout that is not read (CMYK, complex samples, ...):
// what() names the cause.
struct UnreadLayout : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// How a file of 16-bit gray levels comes in: as float32, as every other depth does, or as the
// levels themselves (for the detector, which widens them row by row as it reads them: the same
// values, without a float copy of the picture).
enum class Levels { float32, kept_16_bit };

// Reads the picture at `path`: TIFF through libtiff (its first page, any sample format), JPEG
// through libjpeg where it can, every other decoded format through OpenCV. Throws UnreadLayout
// as above, and std::runtime_error ("read_picture: No image data") for any file that cannot be
// read or decoded.
Picture read_picture(const std::string& path, Levels levels = Levels::float32);

// Sets up OpenCV's decoders (loading them, and their first decode registers every codec, GDAL's
// drivers among them), so that a picture's own reading is all that the first read of a process
// takes.
void prepare_decoders();

// Whether the file that starts with `start` goes to OpenCV's decoders: not when it is TIFF or
// JPEG (a JPEG file that libjpeg does not take goes to them all the same).
bool decoded_by_opencv(std::string_view start);

// The largest picture a decoder takes, as OpenCV's settings give it (OPENCV_IO_MAX_IMAGE_WIDTH,
// _HEIGHT and _PIXELS): false when rows x cols is beyond one of them.
bool within_decoder_limits(std::uint64_t rows, std::uint64_t cols);

}  // namespace imaging
