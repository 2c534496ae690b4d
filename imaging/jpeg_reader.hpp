// JPEG files straight through libjpeg, for the pictures whose values it gives as OpenCV does.
#pragma once

#include <string>

#include "imaging/picture_reader.hpp"

namespace imaging {

// Reads the JPEG file at `path` into `picture` as read_picture gives it (gray as bytes, colour
// made gray by gray_of, one row at a time) and returns true, for the files whose decoding OpenCV
// would take from libjpeg unchanged: 1 or 3 components of 8 bits, no orientation to apply
// (OpenCV's: its first APP1 marker's EXIF orientation), within OpenCV's decoder limits, decoded
// without any warning or error. Returns false for any other file, which OpenCV then reads.
bool read_plain_jpeg(const std::string& path, Picture& picture);

}  // namespace imaging
