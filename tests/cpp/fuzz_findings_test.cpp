// Inputs that the fuzz harnesses in fuzz/ found faults with, kept so the faults stay fixed.
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <vector>

#include "imaging/image_bridge.hpp"
#include "imaging/picture_reader.hpp"
#include "tensor/tensor.hpp"

using Tensor = tensor::Tensor<float>;

// A zero extent makes a tensor without elements whatever the other extents are; their product
// must never be formed, since it can leave even 64 bits.
class ZeroExtentBesideHugeOnes : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(ZeroExtentBesideHugeOnes, HasNoElements) {
    const std::vector<int>& dims = GetParam();
    const Tensor t(static_cast<int>(dims.size()), dims.data());
    EXPECT_EQ(t.length(), 0);
    const Tensor copy(t);
    EXPECT_EQ(copy.length(), 0);
    EXPECT_EQ(t.to_string(), "tensor(" + std::to_string(dims.size()) + "D)<f>:\n");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ZeroExtentBesideHugeOnes,
    ::testing::Values(std::vector<int>{1855651624, 1845755687, 4, 0},
                      std::vector<int>{0, INT_MAX, INT_MAX, INT_MAX},
                      std::vector<int>{INT_MAX, INT_MAX, 0, INT_MAX, INT_MAX}));

// Files that no decoder may see: they give read_gray's "No image data".
// - Garbage with the DICOM signature at byte 128: OpenCV handed such a file to GDCM, which failed
//   an assertion and aborted the process.
// - A TIFF of 170 bytes whose one LZW strip of 16388x43520 pixels claims 11276 bytes beyond the
//   file's end: OpenCV's decoder allocated and filled 2.5 GB for it.
class FileNoDecoderSees : public ::testing::TestWithParam<const char*> {};

TEST_P(FileNoDecoderSees, GivesNoImageData) {
    try {
        imaging::read_gray(GetParam());
        FAIL() << "read_gray decoded " << GetParam();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "read_gray: No image data");
    }
}

INSTANTIATE_TEST_SUITE_P(DecodeFindings, FileNoDecoderSees,
                         ::testing::Values(QUORVALE_DICOM_CRASH, QUORVALE_STRIP_BEYOND_THE_FILE,
                                           QUORVALE_JPEG_CUT_SHORT));

// A float32 TIFF of 4x6 pixels whose one tile claims 4294770704x16 pixels: the reader allocated
// 256 GiB for the tile before reading it. Tiles of 1 GiB or more are refused, as OpenCV refuses them.
TEST(DecodeFindings, TheTiffTileOf256GiBIsRefusedBeforeAnyAllocation) {
    try {
        imaging::read_picture(QUORVALE_HUGE_TILE);
        FAIL() << "read_picture took a tile of 256 GiB";
    } catch (const imaging::UnreadLayout& error) {
        EXPECT_STREQ(error.what(), "TIFF tiles of 1 GiB or more are not read");
    }
}
