// One table of picture formats and their signatures: which files go to a decoder at all.
//
// OpenCV's reader picks its decoder by signature among all those Debian builds in: DICOM through
// GDCM, NITF and DTED through GDAL, Radiance HDR, ... A hostile file can reach any of them (a
// malformed DICOM file aborts the process inside GDCM), so a file goes to OpenCV only when it
// carries the signature of a format listed here as decoded, and none of another.
#include "picture_formats.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>

namespace imaging {

namespace {

using Bytes = std::string_view;

bool starts_with(Bytes start, Bytes signature) { return start.substr(0, signature.size()) == signature; }

bool at(Bytes start, std::size_t offset, Bytes signature) {
    return start.size() >= offset + signature.size() && start.substr(offset, signature.size()) == signature;
}

bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// "P" and one of `kinds`, then white space: how OpenCV's Netpbm, PAM and PFM decoders tell theirs.
bool netpbm(Bytes start, Bytes kinds) {
    return start.size() >= 3 && start[0] == 'P' && kinds.find(start[1]) != Bytes::npos && space(start[2]);
}

using namespace std::string_view_literals;

}  // namespace

// Formats that are not decoded come first: their signature wins.
const PictureFormat picture_formats[] = {
    {"DICOM", false, [](Bytes s) { return at(s, 128, "DICM"sv); }},
    {"NITF", false, [](Bytes s) { return starts_with(s, "NITF"sv); }},
    {"DTED", false, [](Bytes s) { return at(s, 140, "DTED"sv); }},
    {"Radiance HDR", false, [](Bytes s) { return starts_with(s, "#?RADIANCE"sv) || starts_with(s, "#?RGBE"sv); }},
    {"GIF", false, [](Bytes s) { return starts_with(s, "GIF87a"sv) || starts_with(s, "GIF89a"sv); }},
    {"HEIF/AVIF", false,
     [](Bytes s) {
         if (!at(s, 4, "ftyp"sv) || s.size() < 12) return false;
         const Bytes brand = s.substr(8, 4);
         for (const Bytes known : {"heic"sv, "heix"sv, "hevc"sv, "mif1"sv, "msf1"sv, "avif"sv, "avis"sv})
             if (brand == known) return true;
         return false;
     }},
    {"Photoshop", false, [](Bytes s) { return starts_with(s, "8BPS"sv); }},
    {"PNG", true, [](Bytes s) { return starts_with(s, "\x89PNG\r\n\x1a\n"sv); }},
    {"JPEG", true, [](Bytes s) { return starts_with(s, "\xff\xd8\xff"sv); }},
    {"TIFF", true,
     [](Bytes s) {
         return starts_with(s, "II*\0"sv) || starts_with(s, "MM\0*"sv) || starts_with(s, "II+\0"sv) ||
                starts_with(s, "MM\0+"sv);
     }},
    {"BMP", true, [](Bytes s) { return starts_with(s, "BM"sv); }},
    {"WebP", true, [](Bytes s) { return starts_with(s, "RIFF"sv) && at(s, 8, "WEBP"sv); }},
    {"JPEG 2000", true,
     [](Bytes s) { return starts_with(s, "\0\0\0\x0cjP  \r\n\x87\n"sv) || starts_with(s, "\xff\x4f\xff\x51"sv); }},
    {"Netpbm", true, [](Bytes s) { return netpbm(s, "1234567"sv); }},
    {"PFM", true, [](Bytes s) { return netpbm(s, "fF"sv); }},
    // OpenCV 4.6 decodes an 8-bit gray Sun raster file to zeros.
    {"Sun raster", false, [](Bytes s) { return starts_with(s, "\x59\xa6\x6a\x95"sv); }},
    {"OpenEXR", true, [](Bytes s) { return starts_with(s, "\x76\x2f\x31\x01"sv); }},
};
const std::size_t picture_format_count = sizeof picture_formats / sizeof picture_formats[0];

const PictureFormat* identify_picture(std::string_view start) {
    const Bytes bytes = start.substr(0, signature_bytes);
    for (const PictureFormat& format : picture_formats)
        if (format.matches(bytes)) return &format;
    return nullptr;
}

std::string picture_start(const std::string& path) {
    // Opened without waiting, so that a named pipe with no writer does not block its reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat info;
    std::string start;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        start.resize(signature_bytes);
        std::size_t got = 0;
        while (got < start.size()) {
            const ssize_t n = ::read(fd, start.data() + got, start.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        start.resize(got);
    }
    ::close(fd);
    return start;
}

}  // namespace imaging
