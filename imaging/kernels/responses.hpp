// The two Sobel responses of a 3x3 window, for the kernel files of one instruction set.
#pragma once

#include "imaging/kernels/simd.hpp"

namespace imaging::kernels::QUORVALE_ISA {

// The products with weight 1, -1, 2 and -2 are exact (x, -x, x + x, -(x + x)), and adding a
// product with weight 0 changes a sum only in the sign of a zero, which the squares and the
// direction rule drop, or into NaN when the pixel is not finite. So for finite windows the
// terms below, added in the kernels' order, give exactly the values of the full 3x3 sums.
template <typename V>
struct Responses {
    V gx, gy;
};

// The window a b c / d . f / g h i.
template <typename V>
Responses<V> responses(V a, V b, V c, V d, V f, V g, V h, V i) {
    return {((((c - a) - (d + d)) + (f + f)) - g) + i, (((((-a) - (b + b)) - c) + g) + (h + h)) + i};
}

}  // namespace imaging::kernels::QUORVALE_ISA
