// Tensor construction, ownership, moves, element access and the element-wise operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <new>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tensor/elementwise.hpp"
#include "tensor/tensor.hpp"

using tensor::Tensor;

namespace {

// Pins down how a Tensor is built, copied, moved and indexed, and what div and mul return. Most
// tests use iota, whose elements count up in storage order, so a value reveals its offset. Errors
// in rank, dims or index count go through expect_message, which compares the exception's full
// text, while shapes too large or negative go through a parameterised fixture that expects
// std::bad_array_new_length. Each test builds its own tensors, so they can run in any order.
void expect_message(const std::function<void()>& action, const char* message) {
    try {
        action();
        // Reached only if the action returned normally. Exceptions not derived from
        // std::runtime_error pass through this helper and are reported by GoogleTest as a failure
        // of the test.
        FAIL() << "expected an exception with " << message;
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), message);
    }
}

Tensor<float> iota(int rows, int cols) {
    Tensor<float> t(rows, cols);
    // Element p holds p + 1, so in a 2x3 matrix (1, 2) is at offset 5 and holds 6.
    for (int p = 0; p < t.length(); ++p) t.data[p] = static_cast<float>(p + 1);
    return t;
}

}  // namespace

TEST(TensorConstruction, DefaultIsAZeroedScalar) {
    Tensor<float> t;
    EXPECT_EQ(t.rank, 0);
    EXPECT_EQ(t.dims, nullptr);
    // A scalar has one element, the product of no extents, and so needs no dims array.
    EXPECT_EQ(t.length(), 1);
    EXPECT_EQ(t.data[0], 0.0f);
}

TEST(TensorConstruction, RankZeroIgnoresDims) {
    const int extents[] = {7};
    // The cast gives both list entries the type const int*; a bare nullptr would keep the loop's
    // list type from being deduced.
    for (const int* dims : {static_cast<const int*>(nullptr), extents}) {
        Tensor<float> t(0, dims);
        EXPECT_EQ(t.rank, 0);
        EXPECT_EQ(t.dims, nullptr);
        EXPECT_EQ(t.length(), 1);
    }
}

TEST(TensorConstruction, RankIsCheckedBeforeDims) {
    const int extents[] = {2, 3};
    expect_message([&] { Tensor<float>(-1, extents); }, "Error: Null tensor, rank is invalid!");
    // Both arguments are invalid here, and the message about the rank must win.
    expect_message([] { Tensor<float>(-1, nullptr); }, "Error: Null tensor, rank is invalid!");
    expect_message([] { Tensor<float>(2, nullptr); }, "Error: Null tensor, dims is invalid!");
}

TEST(TensorConstruction, CopiesTheCallersExtentsAndZeroFills) {
    std::vector<int> extents = {2, 3, 4};
    Tensor<float> t(3, extents.data());
    // Changing the caller's array after construction shows that the tensor holds its own copy of
    // the extents.
    extents[0] = 99;
    EXPECT_EQ(t.dims[0], 2);
    EXPECT_EQ(t.length(), 24);
    for (int p = 0; p < 24; ++p) EXPECT_EQ(t.data[p], 0.0f);
}

TEST(TensorConstruction, ZeroExtentsHaveNoElements) {
    const int row[] = {0};
    const int matrix[] = {3, 0};
    EXPECT_EQ(Tensor<float>(1, row).length(), 0);
    EXPECT_EQ(Tensor<float>(2, matrix).length(), 0);
    // Extents whose leading product overflows 32 bits still count zero elements.
    const int wide[] = {65536, 65536, 0};
    EXPECT_EQ(Tensor<float>(3, wide).length(), 0);
}

struct Shape {
    std::vector<int> dims;
};

class TensorRefusedShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(TensorRefusedShapes, ThrowBadArrayNewLengthAndMakeNothing) {
    const auto& dims = GetParam().dims;
    EXPECT_THROW(Tensor<float>(static_cast<int>(dims.size()), dims.data()),
                 std::bad_array_new_length);
    // The constructor taking rows and columns must refuse the same shapes as the one taking a rank
    // and a pointer, but it exists only for two axes.
    if (dims.size() == 2) EXPECT_THROW(Tensor<float>(dims[0], dims[1]), std::bad_array_new_length);
}

INSTANTIATE_TEST_SUITE_P(
    PastThirtyTwoBits, TensorRefusedShapes,
    ::testing::Values(Shape{{65536, 32768}},        // 2^31: wraps negative in 32 bits
                      Shape{{65536, 65537}},        // wraps to a small positive count
                      Shape{{65536, 65536}},        // wraps to exactly 0
                      Shape{{2, 2, 2, 268435456}},  // overflows only at the last axis
                      Shape{{INT_MAX, 2}}, Shape{{-1, 4}}, Shape{{3, -2}}));

TEST(TensorConstruction, CountsUpToTheLargestIntAreAccepted) {
    const int largest[] = {1, INT_MAX};
    const int split[] = {46340, 46341};
    // Calls the count alone, since a tensor of INT_MAX floats would need about 8 GB. The second
    // shape gives 2147441940, just under the limit of 2147483647; 46341 squared would be over it.
    EXPECT_EQ(tensor::storage::checked_count(2, largest), INT_MAX);
    EXPECT_EQ(tensor::storage::checked_count(2, split), 46340 * 46341);
}

TEST(TensorCopy, IsDeepForScalarsAndMatrices) {
    Tensor<float> scalar;
    scalar.data[0] = 1.5f;
    Tensor<float> scalar_copy(scalar);
    EXPECT_EQ(scalar_copy.dims, nullptr);
    EXPECT_NE(scalar_copy.data, scalar.data);
    scalar_copy.data[0] = 2.5f;
    EXPECT_EQ(scalar.data[0], 1.5f);

    Tensor<float> matrix = iota(2, 3);
    Tensor<float> copy(matrix);
    EXPECT_NE(copy.data, matrix.data);
    EXPECT_NE(copy.dims, matrix.dims);
    // Writing through the copy has to leave the original's 6 in place, while the printed copy
    // shows -1.
    copy(1, 2) = -1.0f;
    EXPECT_EQ(matrix(1, 2), 6.0f);
    EXPECT_EQ(copy.to_string(), "tensor(2D)<f>:\n 1.000000 2.000000 3.000000\n 4.000000 5.000000 -1.000000");
}

TEST(TensorMove, LeavesTheSourceNullAndPrintable) {
    Tensor<float> source = iota(2, 3);
    // Saved before the move so that the next check can tell a handed-over buffer from a copied
    // one.
    float* data = source.data;
    Tensor<float> target(std::move(source));
    EXPECT_EQ(target.data, data);
    // Rank -1 marks a moved-from tensor and keeps it apart from a scalar, whose rank 0 comes with
    // one element.
    EXPECT_EQ(source.rank, -1);
    EXPECT_EQ(source.dims, nullptr);
    EXPECT_EQ(source.data, nullptr);
    EXPECT_EQ(source.to_string(), "tensor(null)");
    // Copying a moved-from tensor gives another moved-from tensor, not a crash.
    EXPECT_EQ(Tensor<float>(source).to_string(), "tensor(null)");
}

TEST(TensorMove, AssignmentReleasesTheTargetAndRevivesMovedFrom) {
    Tensor<float> target = iota(4, 4);
    Tensor<float> source = iota(1, 2);
    target = std::move(source);
    EXPECT_EQ(target.length(), 2);
    EXPECT_EQ(source.rank, -1);
    source = iota(3, 1);  // a moved-from tensor can live again
    EXPECT_EQ(source.length(), 3);
    // An assignment that released the target before taking the source's buffer would destroy the
    // only copy here.
    target = std::move(target);  // self-move keeps the tensor
    EXPECT_EQ(target.length(), 2);
}

// A large freed array is kept for the next that fits it, and comes back zeroed when a zeroed
// tensor is asked for: values of a former tensor never show through.
TEST(TensorStorage, ReusesALargeFreedArrayWithoutItsValues) {
    const int rows = 1100, cols = 1000;  // 4.4 MB of floats
    const float* first = nullptr;
    {
        Tensor<float> picture(rows, cols, tensor::uninitialized);
        first = picture.data;
        std::fill_n(picture.data, picture.length(), 7.0f);
    }
    Tensor<float> again(rows, cols);
    EXPECT_EQ(again.data, first);
    EXPECT_EQ(std::count(again.data, again.data + again.length(), 0.0f), again.length());
    // Taken: a second tensor of that size gets an array of its own.
    Tensor<float> other(rows, cols, tensor::uninitialized);
    EXPECT_NE(other.data, again.data);
}

// Calls on several threads at once free several results, and a chain of stages frees its stages
// together: each is kept for the next call, from the smallest size kept (64 KiB) up.
TEST(TensorStorage, KeepsSeveralFreedArrays) {
    for (const auto [rows, cols] : {std::pair{1100, 1000}, std::pair{512, 512}, std::pair{128, 128}}) {
        std::set<const float*> freed;
        {
            Tensor<float> first(rows, cols, tensor::uninitialized), second(rows, cols, tensor::uninitialized);
            freed = {first.data, second.data};
        }
        Tensor<float> first(rows, cols, tensor::uninitialized), second(rows, cols, tensor::uninitialized);
        EXPECT_EQ((std::set<const float*>{first.data, second.data}), freed) << rows << "x" << cols;
    }
}

TEST(TensorStorage, KeepsNoArrayBeyondItsLimitNorHandsOutOneTwiceTooLarge) {
    // Were the array beyond the limit kept, the smaller one after it would not be.
    const int large = static_cast<int>(tensor::storage::kept_array_bytes / sizeof(float)) + 1024;
    { Tensor<float> beyond(1, large, tensor::uninitialized); }
    const float* kept = nullptr;
    {
        Tensor<float> picture(2000, 2000, tensor::uninitialized);  // 16 MB
        kept = picture.data;
    }
    Tensor<float> small(1100, 1000, tensor::uninitialized);  // 4.4 MB: not a 16 MB array
    EXPECT_NE(small.data, kept);
    Tensor<float> fits(2000, 2000, tensor::uninitialized);
    EXPECT_EQ(fits.data, kept);
}

TEST(TensorAccess, RowMajorOffsets) {
    Tensor<float> t = iota(2, 3);
    // The offset is 1 * 3 + 2 = 5: the row index times the number of columns, plus the column.
    EXPECT_EQ(&t(1, 2), t.data + 5);
    EXPECT_EQ(&t(1, 0), t.data + 3);
    const Tensor<float>& view = t;
    EXPECT_EQ(view(0, 1), 2.0f);

    const int extents[] = {2, 3, 4};
    Tensor<float> cube(3, extents);
    // Each step multiplies by the next extent: (1 * 3 + 2) * 4 + 3 = 23, the last of 24 elements.
    EXPECT_EQ(cube.offset_of(std::array<int, 3>{1, 2, 3}), 23);
    EXPECT_EQ(cube.offset_of(std::vector<int>{0, 1, 0}), 4);
    EXPECT_EQ(&cube(1, 2, 3), cube.data + 23);
    // A scalar takes an empty index list, which leads to its single element at offset 0.
    EXPECT_EQ(Tensor<float>().offset_of(std::vector<int>{}), 0);
}

TEST(TensorAccess, WrongIndexCountThrowsBeforeTouching) {
    const int line[] = {4};
    const int cube_extents[] = {2, 2, 2};
    Tensor<float> vector(1, line), matrix(2, 2), cube(3, cube_extents);
    const char* message = "Error: incorrect number of indexes";
    // Too many indexes are refused as well as too few, and a scalar refuses even one.
    expect_message([&] { vector(0, 0); }, message);
    expect_message([&] { cube(0, 0); }, message);
    expect_message([&] { matrix(0); }, message);
    expect_message([&] { Tensor<float>()(0); }, message);
}

TEST(TensorElementwise, DivAndMulRoundEachElementToFloat) {
    Tensor<float> t = iota(2, 2);
    Tensor<float> halves = tensor::div(t, 2.0f);
    Tensor<float> thirds = tensor::div(t, 3.0f);
    Tensor<float> doubled = tensor::mul(t, 2.0f);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(halves.data[p], t.data[p] / 2.0f);
        // Compared without tolerance, so thirds must come from a real division; multiplying by a
        // rounded 1/3 can differ in the last bit.
        EXPECT_EQ(thirds.data[p], t.data[p] / 3.0f);
        EXPECT_EQ(doubled.data[p], t.data[p] * 2.0f);
    }
    EXPECT_EQ(t.data[3], 4.0f);  // operand unchanged
    EXPECT_EQ(doubled.rank, 2);
    EXPECT_EQ(doubled.dims[1], 2);
    // Float division by zero does not throw: 1 / 0 is infinity under IEEE arithmetic, and div
    // passes that on.
    Tensor<float> by_zero = tensor::div(t, 0.0f);
    EXPECT_EQ(by_zero.data[0], std::numeric_limits<float>::infinity());
}
