// Images for the C++ tests and the comparison of results bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "reference.hpp"
#include "tensor/tensor.hpp"

namespace test_images {

// Photograph-like values with the awkward ones mixed in: negatives, -0, infinities, NaN.
inline tensor::Tensor<float> noisy(int rows, int cols, unsigned seed, bool awkward) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> level(0.0f, 255.0f);
    tensor::Tensor<float> t(rows, cols, tensor::uninitialized);
    const float specials[] = {-0.0f, -17.25f, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(), 3.4e38f};
    for (int p = 0; p < t.length(); ++p)
        t.data[p] = awkward && rng() % 23 == 0 ? specials[rng() % 6] : level(rng);
    return t;
}

using reference::same_bits;

// Same extents and the same bits in every element, NaN matching NaN.
inline void expect_same_bits(const tensor::Tensor<float>& actual, const tensor::Tensor<float>& expected) {
    ASSERT_EQ(actual.rank, expected.rank);
    for (int axis = 0; axis < actual.rank; ++axis) ASSERT_EQ(actual.dims[axis], expected.dims[axis]);
    for (int p = 0; p < actual.length(); ++p)
        EXPECT_TRUE(same_bits(actual.data[p], expected.data[p]))
            << "element " << p << ": " << actual.data[p] << " != " << expected.data[p];
}

}  // namespace test_images
