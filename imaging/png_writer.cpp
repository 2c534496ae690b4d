// PNG files of the package's outputs: a map of 0 and 255 packed 8 pixels a byte and deflated
// here (OpenCV's bilevel route through libpng takes four times as long); other pictures encoded
// by OpenCV; the text chunks placed after the header chunk.
#include "imaging/png_writer.hpp"

#include <cstring>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <zlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imaging/opencv_libraries.hpp"

namespace imaging {

namespace {

constexpr unsigned char signature[] = {137, 80, 78, 71, 13, 10, 26, 10};
// The signature and the header chunk (length, "IHDR", 13 bytes of data, CRC) that begin every
// PNG file.
constexpr std::size_t header_end = 8 + 4 + 4 + 13 + 4;

void append_big_endian(std::vector<unsigned char>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

void append_chunk(std::vector<unsigned char>& out, const char (&type)[5], const unsigned char* data,
                  std::size_t size) {
    append_big_endian(out, static_cast<std::uint32_t>(size));
    const std::size_t type_at = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    const uLong crc = crc32(0L, out.data() + type_at, static_cast<uInt>(out.size() - type_at));
    append_big_endian(out, static_cast<std::uint32_t>(crc));
}

std::vector<unsigned char> text_chunks(const PngText& text) {
    std::vector<unsigned char> chunks;
    for (const auto& [keyword, value] : text) {
        if (keyword.empty() || keyword.size() > 79)
            throw std::invalid_argument("encode_png: a text keyword has 1 to 79 characters, got '" + keyword + "'");
        for (const unsigned char c : keyword)
            if (c < 32 || c > 126) throw std::invalid_argument("encode_png: a text keyword is printable ASCII");
        for (const unsigned char c : value)
            if (c == 0 || c > 127) throw std::invalid_argument("encode_png: a text is ASCII without NUL");
        std::vector<unsigned char> data(keyword.begin(), keyword.end());
        data.push_back(0);
        data.insert(data.end(), value.begin(), value.end());
        append_chunk(chunks, "tEXt", data.data(), data.size());
    }
    return chunks;
}

// Whether pixels [from, cols) of a row hold 0 and 255 alone.
bool only_0_and_255(const float* row, int from, int cols) {
    bool other = false;
    for (int c = from; c < cols; ++c) other |= (row[c] != 0.0f) & (row[c] != 255.0f);
    return !other;
}

bool only_0_and_255(const std::uint8_t* row, int from, int cols) {
    bool other = false;
    for (int c = from; c < cols; ++c) other |= static_cast<std::uint8_t>(row[c] + 1) > 1;
    return !other;
}

// Packs the leading pixels of a row of float32 values four at a time, as far as whole bytes go,
// and checks them; returns how many it packed, or -1 at a value other than 0 and 255.
int pack_fours(const float* row, int cols, unsigned char* out) {
#if defined(__SSE2__)
    // The mask of four lanes has the first in its low bit; a byte holds the first in its high bit.
    static constexpr unsigned char reversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    const __m128 zero = _mm_setzero_ps(), white = _mm_set1_ps(255.0f);
    __m128 other = zero;
    int c = 0;
    for (; c + 8 <= cols; c += 8) {
        const __m128 first = _mm_loadu_ps(row + c), second = _mm_loadu_ps(row + c + 4);
        const __m128 first_set = _mm_cmpneq_ps(first, zero), second_set = _mm_cmpneq_ps(second, zero);
        other = _mm_or_ps(other, _mm_and_ps(first_set, _mm_cmpneq_ps(first, white)));
        other = _mm_or_ps(other, _mm_and_ps(second_set, _mm_cmpneq_ps(second, white)));
        *out++ = static_cast<unsigned char>(reversed[_mm_movemask_ps(first_set)] << 4 |
                                            reversed[_mm_movemask_ps(second_set)]);
    }
    return _mm_movemask_ps(other) == 0 ? c : -1;
#else
    (void)row, (void)cols, (void)out;
    return 0;
#endif
}

int pack_fours(const std::uint8_t*, int, unsigned char*) { return 0; }

// The rows of the map, each a filter byte (0: none) and its pixels 8 a byte, the first in the
// high bit.
template <typename Value>
std::vector<unsigned char> packed_rows(const GrayImage<Value>& map) {
    const std::size_t row_bytes = 1 + (static_cast<std::size_t>(map.cols) + 7) / 8;
    std::vector<unsigned char> rows(row_bytes * static_cast<std::size_t>(map.rows));
    for (int r = 0; r < map.rows; ++r) {
        const Value* in = map.data + r * map.stride;
        unsigned char* out = rows.data() + r * row_bytes;
        *out++ = 0;
        int c = pack_fours(in, map.cols, out);
        if (c < 0 || !only_0_and_255(in, c, map.cols))
            throw std::invalid_argument("encode_png: a bilevel map holds 0 and 255 alone");
        out += c / 8;
        for (; c + 8 <= map.cols; c += 8) {
            unsigned bits = 0;
            for (int k = 0; k < 8; ++k) bits = (bits << 1) | unsigned{in[c + k] != Value(0)};
            *out++ = static_cast<unsigned char>(bits);
        }
        if (c < map.cols) {
            unsigned bits = 0;
            for (int k = 0; k < 8; ++k) bits = (bits << 1) | unsigned{c + k < map.cols && in[c + k] != Value(0)};
            *out = static_cast<unsigned char>(bits);
        }
    }
    return rows;
}

// Deflate's fastest level, on runs of equal bytes: an edge map is mostly runs of 0.
std::vector<unsigned char> deflated(const std::vector<unsigned char>& bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, 1, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) throw std::bad_alloc();
    std::vector<unsigned char> out(deflateBound(&stream, static_cast<uLong>(bytes.size())));
    stream.next_in = const_cast<unsigned char*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("encode_png: deflate failed");
    return out;
}

template <typename Value>
std::vector<unsigned char> bilevel_png(const GrayImage<Value>& map, const PngText& text) {
    if (map.rows < 1 || map.cols < 1) throw std::invalid_argument("encode_png: the map is empty");
    const std::vector<unsigned char> chunks = text_chunks(text);
    const std::vector<unsigned char> data = deflated(packed_rows(map));
    std::vector<unsigned char> png(signature, signature + sizeof signature);
    std::vector<unsigned char> header;
    append_big_endian(header, static_cast<std::uint32_t>(map.cols));
    append_big_endian(header, static_cast<std::uint32_t>(map.rows));
    header.insert(header.end(), {1, 0, 0, 0, 0});  // 1 bit, gray; deflate, no filtering, no interlace
    append_chunk(png, "IHDR", header.data(), header.size());
    png.insert(png.end(), chunks.begin(), chunks.end());
    append_chunk(png, "IDAT", data.data(), data.size());
    append_chunk(png, "IEND", nullptr, 0);
    return png;
}

}  // namespace

std::vector<unsigned char> encode_png(const cv::Mat& picture, const PngText& text) {
    if (picture.type() != CV_8UC1 && picture.type() != CV_8UC3)
        throw std::invalid_argument("encode_png: expected 8-bit gray or colour");
    const std::vector<unsigned char> chunks = text_chunks(text);
    std::vector<unsigned char> encoded;
    if (!opencv_codecs().imencode(".png", picture, encoded) || encoded.size() < header_end ||
        std::memcmp(encoded.data() + 12, "IHDR", 4) != 0)
        throw std::runtime_error("encode_png: OpenCV's PNG encoder failed");
    encoded.insert(encoded.begin() + header_end, chunks.begin(), chunks.end());
    return encoded;
}

std::vector<unsigned char> encode_bilevel_png(const GrayImage<std::uint8_t>& map, const PngText& text) {
    return bilevel_png(map, text);
}

std::vector<unsigned char> encode_bilevel_png(const GrayImage<float>& map, const PngText& text) {
    return bilevel_png(map, text);
}

}  // namespace imaging
