// PNG files of the package's outputs, with the text chunks that record the run: edge maps with
// 1 bit per pixel, encoded here; other 8-bit pictures by OpenCV's encoder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "imaging/schedules/canny.hpp"

namespace imaging {

// (keyword, text) of a tEXt chunk: a keyword of 1 to 79 printable ASCII characters, a text of
// ASCII characters other than NUL. The chunks follow the header chunk, as Pillow places them.
using PngText = std::vector<std::pair<std::string, std::string>>;

// The PNG file of an 8-bit picture, gray (CV_8UC1) or colour (CV_8UC3, B G R), with `text`.
// Throws std::invalid_argument for a text chunk that cannot be written.
std::vector<unsigned char> encode_png(const cv::Mat& picture, const PngText& text);

// The PNG file of a map of 0 and 255 (an edge map, as bytes or as the detector's float32
// values) with `text`: 1-bit gray, which readers give back as 0 and 255. Throws
// std::invalid_argument for a map with another value, or a text chunk that cannot be written.
std::vector<unsigned char> encode_bilevel_png(const GrayImage<std::uint8_t>& map, const PngText& text);
std::vector<unsigned char> encode_bilevel_png(const GrayImage<float>& map, const PngText& text);

}  // namespace imaging
