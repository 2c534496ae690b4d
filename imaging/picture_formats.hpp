// The picture formats a file is recognised by from its first bytes, and which of them are decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace imaging {

struct PictureFormat {
    const char* name;
    // Handed to OpenCV's decoder. The others are recognised only to name them in a refusal.
    bool decoded;
    // Whether a file's first bytes carry the format's signature.
    bool (*matches)(std::string_view start);
};

// Every format recognised, those that are not decoded first.
extern const PictureFormat picture_formats[];
extern const std::size_t picture_format_count;

// How many leading bytes of a file `identify_picture` looks at: OpenCV's DICOM decoder and GDAL
// look as far as byte 144.
constexpr std::size_t signature_bytes = 160;

// The format whose signature the first bytes of a file carry, or nullptr. A format that
// is not decoded wins over one that is: OpenCV's reader hands a file to the first decoder whose
// signature matches anywhere in these bytes, so such a file might reach that decoder.
const PictureFormat* identify_picture(std::string_view start);

// The first `signature_bytes` of the regular file at `path` (fewer for a shorter file); empty
// when it cannot be opened or is no regular file (a named pipe is never waited on).
std::string picture_start(const std::string& path);

}  // namespace imaging
