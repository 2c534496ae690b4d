// The one rule by which colour becomes gray, at any depth.
#pragma once

#include <cstdint>
#include <vector>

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

// gray_of_samples of every weighted sum of 8-bit samples, 299 R + 587 G + 114 B, made once: the
// gray of 8-bit colour is a look-up.
inline const float* gray_of_sums() {
    static const std::vector<float> table = [] {
        std::vector<float> gray(255 * 1000 + 1);
        for (std::uint32_t sum = 0; sum < gray.size(); ++sum)
            gray[sum] = static_cast<float>(static_cast<double>(sum) / 1000.0);
        return gray;
    }();
    return table.data();
}

}  // namespace imaging
