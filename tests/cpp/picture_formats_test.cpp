// Which files go to a decoder: each format told by its signature, and a format that is not
// decoded winning over one that is, wherever OpenCV would look for it.
#include <gtest/gtest.h>

#include <string>

#include "imaging/picture_formats.hpp"

using namespace std::string_literals;

namespace {

const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"s;
const std::string kJp2 = "\0\0\0\x0cjP  \r\n\x87\n"s;

// `start`, padded with zeros to `offset` bytes, then `tail`.
std::string with_at(std::string start, std::size_t offset, const std::string& tail) {
    start.resize(offset, '\0');
    return start + tail;
}

struct FormatCase {
    const char* test_name;
    std::string start;
    const char* format;  // nullptr: none
    bool decoded;
};

class IdentifyPicture : public testing::TestWithParam<FormatCase> {};

TEST_P(IdentifyPicture, NamesTheFormatAndWhetherItIsDecoded) {
    const FormatCase& c = GetParam();
    const imaging::PictureFormat* format = imaging::identify_picture(c.start);
    if (c.format == nullptr) {
        EXPECT_EQ(format, nullptr) << format->name;
        return;
    }
    ASSERT_NE(format, nullptr);
    EXPECT_STREQ(format->name, c.format);
    EXPECT_EQ(format->decoded, c.decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, IdentifyPicture,
    testing::Values(
        FormatCase{"png", kPng, "PNG", true},
        FormatCase{"jpeg", "\xff\xd8\xff\xe0"s, "JPEG", true},
        FormatCase{"tiff_little_endian", "II*\0"s, "TIFF", true},
        FormatCase{"bigtiff_big_endian", "MM\0+"s, "TIFF", true},
        FormatCase{"bmp", "BM6\0\0\0"s, "BMP", true},
        FormatCase{"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "WebP", true},
        FormatCase{"jp2", kJp2, "JPEG 2000", true},
        FormatCase{"j2k_codestream", "\xff\x4f\xff\x51"s, "JPEG 2000", true},
        FormatCase{"pgm", "P5\n3 2\n255\n", "Netpbm", true},
        FormatCase{"pam", "P7\nWIDTH 3\n", "Netpbm", true},
        FormatCase{"pfm", "Pf\n3 2\n-1.0\n", "PFM", true},
        FormatCase{"sun_raster", "\x59\xa6\x6a\x95"s, "Sun raster", false},
        FormatCase{"openexr", "\x76\x2f\x31\x01"s, "OpenEXR", true},
        FormatCase{"radiance", "#?RADIANCE\n", "Radiance HDR", false},
        FormatCase{"gif", "GIF89a", "GIF", false},
        FormatCase{"heic", "\0\0\0\x18" "ftypheic"s, "HEIF/AVIF", false},
        FormatCase{"photoshop", "8BPS\0\x01"s, "Photoshop", false},
        FormatCase{"nitf", "NITF02.10", "NITF", false},
        // DICOM and DTED are told at bytes 128 and 140; their decoders come before JPEG 2000's
        // in OpenCV's list, so a JPEG 2000 start does not keep such a file from them.
        FormatCase{"dicom_after_garbage", with_at(",,,,", 128, "DICM"), "DICOM", false},
        FormatCase{"dicom_in_a_jp2", with_at(kJp2, 128, "DICM"), "DICOM", false},
        FormatCase{"dicom_in_a_png", with_at(kPng, 128, "DICM"), "DICOM", false},
        FormatCase{"dted_in_a_png", with_at(kPng, 140, "DTED"), "DTED", false},
        FormatCase{"dicm_elsewhere_is_no_dicom", with_at(kPng, 129, "DICM"), "PNG", true},
        FormatCase{"netpbm_without_white_space", "P5x", nullptr, false},
        FormatCase{"netpbm_of_no_kind", "P8\n", nullptr, false},
        FormatCase{"text", "just some text\n", nullptr, false},
        FormatCase{"empty", "", nullptr, false},
        FormatCase{"png_cut_short", kPng.substr(0, 7), nullptr, false}),
    [](const testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.test_name); });

}  // namespace
