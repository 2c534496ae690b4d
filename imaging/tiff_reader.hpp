// TIFF files at their stored depth, through libtiff.
#pragma once

#include <string>

#include "imaging/picture_reader.hpp"

namespace imaging {

// The first page of the TIFF file at `path`, as read_picture gives pictures: 8-bit unsigned
// gray as bytes, anything else as float32; colour, and the colours of a palette, by gray_of;
// MINISWHITE unsigned samples turned to MINISBLACK (maximum - value); the Orientation tag
// applied. 64-bit integers become the nearest double, then the nearest float32. With
// Levels::kept_16_bit, 16-bit unsigned gray that needs no turning around stays 16-bit.
Picture read_tiff(const std::string& path, Levels levels);

// Whether every strip or tile of the TIFF file at `path` lies in the file (an uncompressed one
// whole): a header may claim any size, and a decoder allocates and fills what it claims.
bool tiff_data_lies_in_file(const std::string& path);

}  // namespace imaging
