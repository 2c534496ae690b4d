// The one rule by which colour becomes gray, at any depth.
#pragma once

#include <cstdint>

namespace imaging {

// ITU-R BT.601's luma weights, (299 R + 587 G + 114 B) / 1000, summed in that order in double
// precision and rounded to float once: the same bits on every machine. Three equal channels of
// a 32-bit integer or a float give their own value back exactly.
inline float gray_of(double red, double green, double blue) {
    return static_cast<float>((299.0 * red + 587.0 * green + 114.0 * blue) / 1000.0);
}

// gray_of for samples of 8 or 16 bits, without their conversion to double: the weighted sum is
// below 2**26, so the integer sum is the double sum exactly, and the one division and rounding
// are gray_of's.
inline float gray_of_samples(std::uint32_t red, std::uint32_t green, std::uint32_t blue) {
    return static_cast<float>(static_cast<double>(299 * red + 587 * green + 114 * blue) / 1000.0);
}

// gray_of_samples of a weighted sum of 8-bit samples, 299 R + 587 G + 114 B, by a product
// instead of the division, which takes several times as long: sum * 0.001 in double lies
// within 2^-52 (relative) of sum / 1000, and sum / 1000 lies further than 2^-35 from every
// midpoint between two floats, so both round to the same float. Checked for every sum.
inline float gray_of_byte_sum(std::uint32_t sum) {
    return static_cast<float>(static_cast<double>(sum) * 0.001);
}

}  // namespace imaging
