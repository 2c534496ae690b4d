// JPEG files straight through libjpeg: the rows OpenCV would take from it, made gray as they come
// (OpenCV 4.6 turns each decoded colour row around, R G B to B G R, one byte at a time).
#include "imaging/jpeg_reader.hpp"

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>

#include "imaging/gray_rule.hpp"
#include "tensor/storage.hpp"

namespace imaging {

namespace {

struct Failure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void give_up(j_common_ptr info) { std::longjmp(reinterpret_cast<Failure*>(info->err)->jump, 1); }

// A warning (corrupt data, a truncated file) gives the file back to OpenCV, which makes of it
// what it does.
void on_message(j_common_ptr info, int level) {
    if (level < 0) give_up(info);
}

std::uint32_t unsigned_at(const unsigned char* p, int bytes, bool little) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint32_t{p[little ? i : bytes - 1 - i]} << (8 * i);
    return value;
}

// Whether the picture stands as stored: OpenCV applies the orientation of the EXIF data in the
// first APP1 marker. Anything but no orientation or orientation 1, read plainly, leaves the file
// to OpenCV.
bool upright(const jpeg_decompress_struct& info) {
    const jpeg_saved_marker_ptr* first = &info.marker_list;
    while (*first != nullptr && (*first)->marker != JPEG_APP0 + 1) first = &(*first)->next;
    if (*first == nullptr) return true;
    static const unsigned char exif[] = {'E', 'x', 'i', 'f', 0, 0};
    std::size_t size = (*first)->data_length;
    if (size < sizeof exif + 8 || std::memcmp((*first)->data, exif, sizeof exif) != 0) return false;
    const unsigned char* tiff = (*first)->data + sizeof exif;
    size -= sizeof exif;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!(little || (tiff[0] == 'M' && tiff[1] == 'M')) || unsigned_at(tiff + 2, 2, little) != 42) return false;
    const std::uint32_t directory = unsigned_at(tiff + 4, 4, little);
    if (directory > size - 2) return false;
    const std::uint32_t entries = unsigned_at(tiff + directory, 2, little);
    if (entries > (size - directory - 2) / 12) return false;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const unsigned char* entry = tiff + directory + 2 + 12 * i;
        if (unsigned_at(entry, 2, little) != 0x0112) continue;
        const bool one_short = unsigned_at(entry + 2, 2, little) == 3 && unsigned_at(entry + 4, 4, little) == 1;
        if (!one_short || unsigned_at(entry + 8, 2, little) != 1) return false;
    }
    return true;
}

// Decodes the file into `gray`, or gives up (false) on the first error or warning, or on a file
// that is not plain. The long jump from libjpeg lands in this frame, which holds no object of
// its own: what it fills lives in the caller's.
bool decode(jpeg_decompress_struct& info, Failure& failure, std::FILE* file, cv::Mat& gray,
            std::vector<unsigned char>& row) {
    if (setjmp(failure.jump)) return false;
    jpeg_stdio_src(&info, file);
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&info, TRUE);
    const bool colour = info.num_components == 3;
    if ((!colour && info.num_components != 1) || !upright(info) ||
        !within_decoder_limits(info.image_height, info.image_width))
        return false;
    info.out_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_start_decompress(&info);
    gray.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width), colour ? CV_32FC1 : CV_8UC1);
    tensor::storage::advise_huge_pages(gray.data, gray.total() * gray.elemSize());
    row.resize(std::size_t{info.output_width} * 3);
    while (info.output_scanline < info.output_height) {
        const int r = static_cast<int>(info.output_scanline);
        JSAMPROW rows[1] = {colour ? row.data() : gray.ptr<unsigned char>(r)};
        jpeg_read_scanlines(&info, rows, 1);
        if (!colour) continue;
        const unsigned char* in = row.data();
        float* out = gray.ptr<float>(r);
        for (int c = 0; c < gray.cols; ++c, in += 3) out[c] = gray_of_byte_sum(299 * in[0] + 587 * in[1] + 114 * in[2]);
    }
    jpeg_finish_decompress(&info);
    return true;
}

// The number of pixels of the frame header, or false at an error.
bool read_size(jpeg_decompress_struct& info, Failure& failure, std::FILE* file, std::uint64_t& pixels) {
    if (setjmp(failure.jump)) return false;
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    pixels = std::uint64_t{info.image_height} * info.image_width;
    return true;
}

// A decompressor whose errors, and with `warnings_too` its warnings, jump back to `failure`.
void prepare(jpeg_decompress_struct& info, Failure& failure, bool warnings_too) {
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = give_up;
    failure.manager.emit_message = warnings_too ? on_message : [](j_common_ptr, int) {};
    jpeg_create_decompress(&info);
}

}  // namespace

bool jpeg_pixels_fit_file(const std::string& path) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return true;
    const long bytes = std::ftell(file.get());
    std::rewind(file.get());
    jpeg_decompress_struct info;
    Failure failure;
    prepare(info, failure, false);
    std::uint64_t pixels = 0;
    const bool sized = read_size(info, failure, file.get(), pixels);
    jpeg_destroy_decompress(&info);
    return !sized || bytes < 0 || pixels <= jpeg_pixels_per_byte * static_cast<std::uint64_t>(bytes);
}

bool read_plain_jpeg(const std::string& path, Picture& picture) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return false;
    cv::Mat gray;
    std::vector<unsigned char> row;
    jpeg_decompress_struct info;
    Failure failure;
    prepare(info, failure, true);
    const bool decoded = decode(info, failure, file.get(), gray, row);
    jpeg_destroy_decompress(&info);
    if (!decoded) return false;
    picture = Picture{gray, "uint8", gray.type() == CV_8UC1 ? 1 : 3, 0};
    return true;
}

}  // namespace imaging
