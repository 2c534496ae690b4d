// TIFF files through libtiff: the first page, every sample format and layout libtiff decodes,
// at its stored depth. OpenCV's own TIFF decoder refuses uint32, float16 and many colour
// depths, and reads planar colour wrongly, so TIFF files come here instead.
#include "imaging/tiff_reader.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "imaging/gray_rule.hpp"
#include "imaging/widened_levels.hpp"
#include "tensor/storage.hpp"

namespace imaging {

namespace {

// libtiff reports through these, per file, instead of printing to stderr.
int keep_message(TIFF*, void* messages, const char* module, const char* format, va_list arguments) {
    char text[256];
    std::vsnprintf(text, sizeof text, format, arguments);
    auto* kept = static_cast<std::string*>(messages);
    if (kept->size() < 1024) *kept += std::string(module ? module : "") + ": " + text + "; ";
    return 1;
}

struct Closer {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using File = std::unique_ptr<TIFF, Closer>;

[[noreturn]] void no_image_data() { throw std::runtime_error("read_picture: No image data"); }

float half_to_float(std::uint16_t half) {
    const int exponent = (half >> 10) & 31;
    const int mantissa = half & 1023;
    float value;
    if (exponent == 0)
        value = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31)
        value = mantissa ? NAN : INFINITY;
    else
        value = std::ldexp(static_cast<float>(mantissa | 1024), exponent - 25);
    return (half & 0x8000) ? -value : value;
}

// How the samples of a row are stored.
struct Samples {
    int bits;
    int format;  // SAMPLEFORMAT_UINT, _INT or _IEEEFP

    // Sample `index` of a row, as a double: exact for every format but 64-bit integers.
    double at(const std::uint8_t* row, std::size_t index) const {
        switch (bits) {
        case 8:
            return format == SAMPLEFORMAT_INT ? static_cast<std::int8_t>(row[index]) : row[index];
        case 16: {
            std::uint16_t v;
            std::memcpy(&v, row + 2 * index, 2);
            if (format == SAMPLEFORMAT_IEEEFP) return half_to_float(v);
            return format == SAMPLEFORMAT_INT ? static_cast<std::int16_t>(v) : v;
        }
        case 32: {
            std::uint32_t v;
            std::memcpy(&v, row + 4 * index, 4);
            if (format == SAMPLEFORMAT_IEEEFP) {
                float f;
                std::memcpy(&f, &v, 4);
                return f;
            }
            return format == SAMPLEFORMAT_INT ? static_cast<std::int32_t>(v) : v;
        }
        case 64: {
            std::uint64_t v;
            std::memcpy(&v, row + 8 * index, 8);
            if (format == SAMPLEFORMAT_IEEEFP) {
                double d;
                std::memcpy(&d, &v, 8);
                return d;
            }
            return format == SAMPLEFORMAT_INT ? static_cast<double>(static_cast<std::int64_t>(v))
                                              : static_cast<double>(v);
        }
        default: {  // packed unsigned samples, first bit first
            std::uint64_t bit = static_cast<std::uint64_t>(index) * bits, value = 0;
            for (int k = 0; k < bits; ++k, ++bit) value = (value << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1);
            return static_cast<double>(value);
        }
        }
    }

    std::string depth() const {
        const char* kind = format == SAMPLEFORMAT_IEEEFP ? "float" : format == SAMPLEFORMAT_INT ? "int" : "uint";
        return kind + std::to_string(bits);
    }
};

Samples samples_of(TIFF* tiff) {
    std::uint16_t bits = 1, format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    if (format == SAMPLEFORMAT_VOID) format = SAMPLEFORMAT_UINT;
    const bool known = (format == SAMPLEFORMAT_UINT && ((bits >= 1 && bits <= 32) || bits == 64)) ||
                       (format == SAMPLEFORMAT_INT && (bits == 8 || bits == 16 || bits == 32 || bits == 64)) ||
                       (format == SAMPLEFORMAT_IEEEFP && (bits == 16 || bits == 32 || bits == 64));
    if (!known) {
        const std::string kind = format == SAMPLEFORMAT_IEEEFP ? "float" : format == SAMPLEFORMAT_INT ? "signed"
                                 : format == SAMPLEFORMAT_UINT ? "unsigned" : "complex";
        throw UnreadLayout("TIFF samples of " + std::to_string(bits) + "-bit " + kind + " numbers are not read");
    }
    return {bits, format};
}

// How the picture is cut into strips or tiles, each decoded whole into a buffer per plane.
struct Units {
    bool tiled;
    std::uint32_t rows, cols;  // of one strip or tile
    std::size_t row_bytes;     // of a row of one, in one plane
    std::size_t bytes;         // of a whole one, in one plane

    std::uint32_t id(TIFF* tiff, std::uint32_t y, std::uint32_t x, int plane) const {
        const auto sample = static_cast<std::uint16_t>(plane);
        return tiled ? TIFFComputeTile(tiff, x, y, 0, sample) : TIFFComputeStrip(tiff, y, sample);
    }

    // What the one at row y decodes to: a strip may end with the picture, a tile never does.
    std::size_t wanted(std::uint32_t y, std::uint32_t picture_rows) const {
        return tiled ? bytes : row_bytes * std::min(rows, picture_rows - y);
    }
};

// As OpenCV's TIFF decoder, which refuses strips and tiles of 1 GiB or more: one is held
// whole beside the picture.
constexpr std::uint64_t most_unit_bytes = std::uint64_t{1} << 30;

Units units_of(TIFF* tiff, std::uint32_t rows, std::uint32_t cols, int per_pixel, int bits) {
    Units units{TIFFIsTiled(tiff) != 0, rows, cols, 0, 0};
    if (units.tiled) {
        units.cols = units.rows = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &units.cols);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &units.rows);
        if (units.cols == 0 || units.rows == 0 || (static_cast<std::uint64_t>(units.cols) * per_pixel * bits) % 8)
            throw UnreadLayout("TIFF tiles that do not end on a byte are not read");
    } else {
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &units.rows);
        units.rows = std::max<std::uint32_t>(1, std::min(units.rows, rows));
    }
    const std::uint64_t row_bytes = (static_cast<std::uint64_t>(units.cols) * per_pixel * bits + 7) / 8;
    if (row_bytes >= most_unit_bytes || units.rows >= most_unit_bytes / row_bytes)
        throw UnreadLayout(units.tiled ? "TIFF tiles of 1 GiB or more are not read"
                                       : "TIFF strips of 1 GiB or more are not read");
    units.row_bytes = static_cast<std::size_t>(row_bytes);
    units.bytes = units.row_bytes * units.rows;
    return units;
}

// Calls visit(y, x) for the strips or tiles of the picture, top to bottom, left to right.
template <typename Visit>
void for_each_unit(const Units& units, std::uint32_t rows, std::uint32_t cols, Visit visit) {
    for (std::uint64_t y = 0; y < rows; y += units.rows)
        for (std::uint64_t x = 0; x < cols; x += units.cols)
            visit(static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(x));
}

// The most bytes a compressed strip or tile may decode to per byte it holds: beyond the best
// ratios of real files (a blank fax page: about 2^15), short of a few bytes claiming gigabytes,
// which a decoder allocates and fills.
constexpr std::uint64_t most_decoded_per_byte = std::uint64_t{1} << 16;

// A header may claim any size: before anything is allocated for it, each strip or tile to read
// must lie in the file, an uncompressed one must hold all its bytes, and a compressed one enough
// of them for what it claims. Strips may name the same bytes, so the whole file is held to the
// same ratio too: else a few kilobytes, named by every strip, fill gigabytes.
void check_units_in_file(TIFF* tiff, const Units& units, std::uint32_t rows, std::uint32_t cols, int planes) {
    struct stat info;
    if (::fstat(TIFFFileno(tiff), &info) != 0) no_image_data();
    const auto file_bytes = static_cast<std::uint64_t>(info.st_size);
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    const std::uint64_t most_per_byte = compression == COMPRESSION_NONE ? 1 : most_decoded_per_byte;
    std::uint64_t all_wanted = 0;
    for_each_unit(units, rows, cols, [&](std::uint32_t y, std::uint32_t x) {
        for (int p = 0; p < planes; ++p) {
            const std::uint32_t id = units.id(tiff, y, x, p);
            const std::uint64_t offset = TIFFGetStrileOffset(tiff, id), count = TIFFGetStrileByteCount(tiff, id);
            const std::uint64_t wanted = units.wanted(y, rows);
            all_wanted += wanted;
            if (count == 0 || offset > file_bytes || count > file_bytes - offset || wanted / most_per_byte > count ||
                all_wanted / most_per_byte > file_bytes)
                no_image_data();
        }
    });
}

struct Free {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};

// The decoded samples of one strip or tile, a buffer for each plane read.
struct Unit {
    std::vector<std::unique_ptr<std::uint8_t, Free>> planes;
    std::size_t row_bytes;

    const std::uint8_t* row(int plane, std::uint32_t r) const { return planes[plane].get() + r * row_bytes; }

    // Zeroed, as libtiff's fax decoders may end a strip early without an error. A large buffer
    // comes from calloc untouched, so that only what is decoded into it takes memory.
    std::uint8_t* fresh(int plane, std::size_t bytes) {
        planes[plane].reset(static_cast<std::uint8_t*>(std::calloc(bytes, 1)));
        if (!planes[plane]) throw std::bad_alloc();
        return planes[plane].get();
    }
};

// The gray level of pixel (r, c) of a strip or tile from its stored samples.
class Pixels {
public:
    Pixels(TIFF* tiff, Samples samples, int photometric, int per_pixel, bool separate)
        : samples_(samples), photometric_(photometric), per_pixel_(per_pixel), separate_(separate) {
        if (photometric == PHOTOMETRIC_PALETTE) {
            std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
            if (!TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue)) no_image_data();
            const std::size_t entries = std::size_t{1} << samples.bits;
            map_.resize(entries);
            for (std::size_t i = 0; i < entries; ++i) map_[i] = gray_of(red[i], green[i], blue[i]);
        }
        if (photometric == PHOTOMETRIC_MINISWHITE && samples.format == SAMPLEFORMAT_UINT)
            white_ = std::ldexp(1.0, samples.bits) - 1;
    }

    double sample(const Unit& unit, std::uint32_t r, std::uint32_t c, int s) const {
        if (separate_) return samples_.at(unit.row(s, r), c);
        return samples_.at(unit.row(0, r), static_cast<std::size_t>(c) * per_pixel_ + s);
    }

    // The stored value behind the gray level, for a picture of one channel.
    double stored(const Unit& unit, std::uint32_t r, std::uint32_t c) const {
        const double v = sample(unit, r, c, 0);
        return white_ > 0 ? white_ - v : v;
    }

    float gray(const Unit& unit, std::uint32_t r, std::uint32_t c) const {
        switch (photometric_) {
        case PHOTOMETRIC_RGB:
        case PHOTOMETRIC_YCBCR:  // made RGB by libjpeg
            return gray_of(sample(unit, r, c, 0), sample(unit, r, c, 1), sample(unit, r, c, 2));
        case PHOTOMETRIC_PALETTE:
            return map_[static_cast<std::size_t>(sample(unit, r, c, 0))];
        default:
            return static_cast<float>(stored(unit, r, c));
        }
    }

private:
    Samples samples_;
    int photometric_;
    int per_pixel_;
    bool separate_;
    std::vector<float> map_;
    double white_ = 0;
};

// A file's bytes mapped for reading; none where it cannot be mapped.
class Mapping {
public:
    explicit Mapping(int fd) {
        struct stat info;
        if (::fstat(fd, &info) != 0 || info.st_size <= 0) return;
        void* at = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (at == MAP_FAILED) return;
        data_ = static_cast<const std::uint8_t*>(at);
        size_ = static_cast<std::size_t>(info.st_size);
    }
    ~Mapping() {
        if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// The rows of uncompressed strips of plain levels in the machine's byte order, copied (or widened
// into float32) into `picture` straight from the file's pages, a band of rows on each core; false,
// with nothing read, where the file cannot be mapped or a strip lies beyond it.
bool read_strips_in_place(TIFF* tiff, const Units& units, std::uint32_t rows, std::uint32_t cols, cv::Mat& picture) {
    const Mapping file(TIFFFileno(tiff));
    if (!file.data()) return false;
    std::vector<const std::uint8_t*> strips;
    for (std::uint32_t y = 0; y < rows; y += units.rows) {
        const std::uint64_t offset = TIFFGetStrileOffset(tiff, units.id(tiff, y, 0, 0));
        if (offset > file.size() || units.wanted(y, rows) > file.size() - offset) return false;
        strips.push_back(file.data() + offset);
    }
    const bool as_stored = picture.depth() != CV_32F;
    for_rows_on_every_core(rows, [&](std::size_t r) {
        const std::uint8_t* in = strips[r / units.rows] + (r % units.rows) * units.row_bytes;
        if (as_stored)
            std::memcpy(picture.ptr(static_cast<int>(r)), in, units.row_bytes);
        else
            widen_levels_row(in, picture.ptr<float>(static_cast<int>(r)), cols);
    });
    return true;
}

// Strips of whole plain rows that libtiff decodes: where their rows go when the picture keeps the
// stored levels, else into a buffer of a few strips that is widened on every core each time it is
// full. A buffer for the whole picture would take half as much again as the picture.
void read_strips_decoded(TIFF* tiff, const Units& units, std::uint32_t rows, std::uint32_t cols, cv::Mat& picture) {
    const bool as_stored = picture.depth() != CV_32F;
    constexpr std::size_t most_batch_bytes = std::size_t{16} << 20;
    const auto batch_rows = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(rows, units.rows * std::max<std::size_t>(1, most_batch_bytes / units.bytes)));
    std::unique_ptr<std::uint8_t, Free> levels;
    if (!as_stored) {
        const std::size_t bytes = std::size_t{batch_rows} * units.row_bytes;
        levels.reset(static_cast<std::uint8_t*>(std::malloc(bytes)));
        if (!levels) throw std::bad_alloc();
        tensor::storage::advise_huge_pages(levels.get(), bytes);
    }
    std::uint32_t batch_first = 0;
    for (std::uint32_t y = 0; y < rows; y += units.rows) {
        const std::size_t wanted = units.wanted(y, rows);
        std::uint8_t* into = as_stored ? picture.ptr(static_cast<int>(y))
                                       : levels.get() + std::size_t{y - batch_first} * units.row_bytes;
        const tmsize_t got = TIFFReadEncodedStrip(tiff, units.id(tiff, y, 0, 0), into, static_cast<tmsize_t>(wanted));
        if (got < static_cast<tmsize_t>(wanted)) no_image_data();
        const std::uint32_t end = std::min(rows, y + units.rows);
        if (!as_stored && (end == rows || end - batch_first + units.rows > batch_rows)) {
            widen_levels(reinterpret_cast<const std::uint16_t*>(levels.get()), cols, end - batch_first, cols,
                         picture.ptr<float>(static_cast<int>(batch_first)), cols);
            batch_first = end;
        }
    }
}

// The picture as a viewer shows it, by the Orientation tag.
cv::Mat oriented(cv::Mat picture, int orientation) {
    cv::Mat turned;
    switch (orientation) {
    case ORIENTATION_TOPRIGHT: cv::flip(picture, turned, 1); return turned;
    case ORIENTATION_BOTRIGHT: cv::flip(picture, turned, -1); return turned;
    case ORIENTATION_BOTLEFT: cv::flip(picture, turned, 0); return turned;
    case ORIENTATION_LEFTTOP: cv::transpose(picture, turned); return turned;
    case ORIENTATION_RIGHTTOP: cv::transpose(picture, turned); cv::flip(turned, turned, 1); return turned;
    case ORIENTATION_RIGHTBOT: cv::transpose(picture, turned); cv::flip(turned, turned, -1); return turned;
    case ORIENTATION_LEFTBOT: cv::transpose(picture, turned); cv::flip(turned, turned, 0); return turned;
    default: return picture;
    }
}

// The TIFF file at `path`, libtiff's errors and warnings kept in `messages` rather than printed.
File opened(const std::string& path, std::string& messages) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, keep_message, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, keep_message, &messages);
    File tiff(TIFFOpenExt(path.c_str(), "r", options));
    TIFFOpenOptionsFree(options);
    return tiff;
}

}  // namespace

bool tiff_data_lies_in_file(const std::string& path) {
    std::string messages;
    const File tiff = opened(path, messages);
    if (!tiff) return false;
    std::uint32_t cols = 0, rows = 0;
    std::uint16_t per_pixel = 1, planar = PLANARCONFIG_CONTIG;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &cols) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &rows) ||
        rows == 0 || cols == 0)
        return false;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &per_pixel);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    std::uint16_t bits = 8;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    const bool separate = planar == PLANARCONFIG_SEPARATE && per_pixel > 1;
    try {
        const Units units = units_of(tiff.get(), rows, cols, separate ? 1 : per_pixel, bits);
        check_units_in_file(tiff.get(), units, rows, cols, separate ? per_pixel : 1);
    } catch (const UnreadLayout&) {
        return true;  // a layout this reader leaves to others
    } catch (const std::runtime_error&) {
        return false;
    }
    return true;
}

Picture read_tiff(const std::string& path, Levels levels) {
    std::string messages;
    const File tiff = opened(path, messages);
    if (!tiff) no_image_data();

    std::uint32_t cols = 0, rows = 0;
    std::uint16_t per_pixel = 1, planar = PLANARCONFIG_CONTIG, photometric = 0, orientation = ORIENTATION_TOPLEFT;
    std::uint16_t compression = COMPRESSION_NONE;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &cols) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &rows))
        no_image_data();
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &per_pixel);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = per_pixel >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (rows == 0 || cols == 0 || !within_decoder_limits(rows, cols)) no_image_data();
    const Samples samples = samples_of(tiff.get());

    int colour_samples = 1;
    switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        break;
    case PHOTOMETRIC_RGB:
        colour_samples = 3;
        break;
    case PHOTOMETRIC_PALETTE:
        if (samples.format != SAMPLEFORMAT_UINT || samples.bits > 16)
            throw UnreadLayout("TIFF palettes of more than 16-bit indices are not read");
        break;
    case PHOTOMETRIC_YCBCR:
        if (compression != COMPRESSION_JPEG) throw UnreadLayout("YCbCr TIFF pictures without JPEG compression are not read");
        TIFFSetField(tiff.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        colour_samples = 3;
        break;
    default:
        throw UnreadLayout("TIFF pictures of photometric interpretation " + std::to_string(photometric) +
                           " (CMYK, CIELab, ...) are not read");
    }
    if (per_pixel < colour_samples) no_image_data();
    const bool separate = planar == PLANARCONFIG_SEPARATE && per_pixel > 1;
    // Of separate planes, only those that make the gray level are read.
    const int planes = separate ? colour_samples : 1;
    const Units units = units_of(tiff.get(), rows, cols, separate ? 1 : per_pixel, samples.bits);
    check_units_in_file(tiff.get(), units, rows, cols, planes);
    const Pixels pixels(tiff.get(), samples, photometric, per_pixel, separate);

    Picture picture{{}, samples.depth(), per_pixel, 0};
    const bool gray = colour_samples == 1 && photometric != PHOTOMETRIC_PALETTE;
    const bool eight_bit = gray && samples.bits == 8 && samples.format == SAMPLEFORMAT_UINT;
    // One channel of unsigned 8- or 16-bit levels, black at 0: the rows are copied or widened
    // (exactly) as they are, without the rule for every sample.
    const bool plain = gray && per_pixel == 1 && photometric == PHOTOMETRIC_MINISBLACK &&
                       samples.format == SAMPLEFORMAT_UINT && (samples.bits == 8 || samples.bits == 16);
    const bool kept_16_bit = plain && samples.bits == 16 && levels == Levels::kept_16_bit;
    picture.gray.create(static_cast<int>(rows), static_cast<int>(cols),
                        eight_bit ? CV_8UC1 : kept_16_bit ? CV_16UC1 : CV_32FC1);
    const std::size_t picture_bytes = picture.gray.total() * picture.gray.elemSize();
    tensor::storage::advise_huge_pages(picture.gray.data, picture_bytes);
    // Strips of whole plain rows are decoded where their rows go.
    const bool direct = plain && !units.tiled && picture.gray.isContinuous() &&
                        units.row_bytes == std::size_t{cols} * static_cast<std::size_t>(samples.bits / 8);
    std::uint16_t fill_order = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_FILLORDER, &fill_order);
    if (direct) {
        const bool as_stored = compression == COMPRESSION_NONE && !TIFFIsByteSwapped(tiff.get()) &&
                               fill_order == FILLORDER_MSB2LSB;
        if (!as_stored || !read_strips_in_place(tiff.get(), units, rows, cols, picture.gray))
            read_strips_decoded(tiff.get(), units, rows, cols, picture.gray);
        picture.gray = oriented(picture.gray, orientation);
        return picture;
    }
    // One strip or tile at a time.
    Unit unit{std::vector<std::unique_ptr<std::uint8_t, Free>>(planes), units.row_bytes};
    for_each_unit(units, rows, cols, [&](std::uint32_t y, std::uint32_t x) {
        const std::size_t wanted = units.wanted(y, rows);
        for (int p = 0; p < planes; ++p) {
            const std::uint32_t id = units.id(tiff.get(), y, x, p);
            std::uint8_t* into = unit.fresh(p, wanted);
            const tmsize_t got = units.tiled ? TIFFReadEncodedTile(tiff.get(), id, into, static_cast<tmsize_t>(wanted))
                                             : TIFFReadEncodedStrip(tiff.get(), id, into, static_cast<tmsize_t>(wanted));
            if (got < static_cast<tmsize_t>(wanted)) no_image_data();
        }
        const std::uint32_t unit_rows = std::min(units.rows, rows - y), unit_cols = std::min(units.cols, cols - x);
        for (std::uint32_t r = 0; r < unit_rows; ++r) {
            const int row = static_cast<int>(y + r);
            if (plain) {
                const std::uint8_t* in = unit.row(0, r);
                if (eight_bit || kept_16_bit)
                    std::memcpy(picture.gray.ptr(row) + x * picture.gray.elemSize(), in,
                                unit_cols * picture.gray.elemSize());
                else
                    widen_levels_row(in, picture.gray.ptr<float>(row) + x, unit_cols);
                continue;
            }
            if (eight_bit) {
                std::uint8_t* out = picture.gray.ptr<std::uint8_t>(row) + x;
                for (std::uint32_t c = 0; c < unit_cols; ++c)
                    out[c] = static_cast<std::uint8_t>(pixels.stored(unit, r, c));
                continue;
            }
            float* out = picture.gray.ptr<float>(row) + x;
            for (std::uint32_t c = 0; c < unit_cols; ++c) {
                out[c] = pixels.gray(unit, r, c);
                if (gray) {
                    const double stored = pixels.stored(unit, r, c);
                    picture.rounded += static_cast<double>(out[c]) != stored && !std::isnan(stored);
                }
            }
        }
    });
    picture.gray = oriented(picture.gray, orientation);
    return picture;
}

}  // namespace imaging
