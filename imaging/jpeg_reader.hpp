// JPEG files straight through libjpeg, for the pictures whose values it gives as OpenCV does.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/picture_reader.hpp"

namespace imaging {

// Reads the JPEG file at `path` into `picture` as read_picture gives it (gray as bytes, colour
// made gray by gray_of, one row at a time) and returns true, for the files whose decoding OpenCV
// would take from libjpeg unchanged: 1 or 3 components of 8 bits, no orientation to apply
// (OpenCV's: its first APP1 marker's EXIF orientation), within OpenCV's decoder limits, decoded
// without any warning or error. Returns false for any other file, which OpenCV then reads.
bool read_plain_jpeg(const std::string& path, Picture& picture);

// Whether the JPEG file at `path` could hold the pixels its frame header claims: at most
// jpeg_pixels_per_byte per byte of the file. Each block of 8 x 8 samples takes at least one bit
// of Huffman code, so a whole file holds at most 512 pixels per byte; a file that claims more is
// cut short, and libjpeg would fill the rest of a picture of any size from nothing. A header
// libjpeg cannot read passes, for the decoder to refuse.
bool jpeg_pixels_fit_file(const std::string& path);

constexpr std::uint64_t jpeg_pixels_per_byte = 1024;

}  // namespace imaging
