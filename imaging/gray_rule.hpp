// The one rule by which colour becomes gray, at any depth.
#pragma once

namespace imaging {

// ITU-R BT.601's luma weights, (299 R + 587 G + 114 B) / 1000, summed in that order in double
// precision and rounded to float once: the same bits on every machine. Three equal channels of
// a 32-bit integer or a float give their own value back exactly.
inline float gray_of(double red, double green, double blue) {
    return static_cast<float>((299.0 * red + 587.0 * green + 114.0 * blue) / 1000.0);
}

}  // namespace imaging
