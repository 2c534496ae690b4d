// The text form: layout rules and "%f" number formatting.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tensor/tensor.hpp"

using tensor::Tensor;

namespace {

// The size of dims sets the rank, so an empty list gives a rank 0 tensor, which the 3.14 case
// fills with one element. Values go into flat storage in order, with the last axis varying
// fastest. No length is checked, so values must not hold more entries than the shape has elements.
Tensor<float> filled(std::vector<int> dims, std::vector<float> values) {
    Tensor<float> t(static_cast<int>(dims.size()), dims.data());
    for (std::size_t p = 0; p < values.size(); ++p) t.data[p] = values[p];
    return t;
}

// The widest result, -FLT_MAX, takes 47 characters (sign, 39 digits, point, six decimals) plus the
// terminator, so 64 bytes are enough for any float.
std::string printf_f(float value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
    return buffer;
}

// The string is built from the length format_fixed6 returns, so the result does not depend on a
// terminating zero in the buffer.
std::string fast_f(float value) {
    char buffer[64];
    return std::string(buffer, static_cast<std::size_t>(tensor::text::format_fixed6(value, buffer)));
}

// Copying the bytes keeps the exact pattern, NaN payloads included, and avoids the undefined
// behaviour of reading an integer through a float pointer.
float from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

struct TextCase {
    std::vector<int> dims;
    std::vector<float> values;
    const char* text;
};

class TextFormLayout : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextFormLayout, MatchesTheDocumentedForm) {
    const auto& c = GetParam();
    EXPECT_EQ(filled(c.dims, c.values).to_string(), c.text);
}

// Each row starts on a new line and each number follows a space. A blank line parts one matrix
// from the next, and just one even when several outer axes are present, as {2, 1, 1, 2} shows. A
// shape with no elements leaves only the header and its newline.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TextFormLayout,
    ::testing::Values(
        TextCase{{}, {3.14f}, "tensor(0D)<f>:\n 3.140000"},
        TextCase{{3}, {0.5f, -2.0f, 10000000000.0f}, "tensor(1D)<f>:\n 0.500000 -2.000000 10000000000.000000"},
        TextCase{{2}, {0.1f, -0.0000001f}, "tensor(1D)<f>:\n 0.100000 -0.000000"},
        TextCase{{2, 3}, {1, 2, 3, 4, 5, 6}, "tensor(2D)<f>:\n 1.000000 2.000000 3.000000\n 4.000000 5.000000 6.000000"},
        TextCase{{3, 1}, {1, 2, 3}, "tensor(2D)<f>:\n 1.000000\n 2.000000\n 3.000000"},
        TextCase{{1, 3}, {1, 2, 3}, "tensor(2D)<f>:\n 1.000000 2.000000 3.000000"},
        TextCase{{2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8},
                 "tensor(3D)<f>:\n 1.000000 2.000000\n 3.000000 4.000000\n\n 5.000000 6.000000\n 7.000000 8.000000"},
        TextCase{{2, 1, 3}, {1, 2, 3, 4, 5, 6}, "tensor(3D)<f>:\n 1.000000 2.000000 3.000000\n\n 4.000000 5.000000 6.000000"},
        TextCase{{2, 1, 1, 2}, {1, 2, 3, 4}, "tensor(4D)<f>:\n 1.000000 2.000000\n\n 3.000000 4.000000"},
        TextCase{{1}, {NAN}, "tensor(1D)<f>:\n nan"},
        TextCase{{2}, {INFINITY, -INFINITY}, "tensor(1D)<f>:\n inf -inf"},
        TextCase{{0}, {}, "tensor(1D)<f>:\n"},
        TextCase{{3, 0}, {}, "tensor(2D)<f>:\n"}));

TEST(TextFormNumbers, DocumentedValues) {
    EXPECT_EQ(fast_f(0.1f), "0.100000");
    EXPECT_EQ(fast_f(255.0f), "255.000000");
    EXPECT_EQ(fast_f(-0.0f), "-0.000000");
    EXPECT_EQ(fast_f(0.0000001f), "0.000000");
    EXPECT_EQ(fast_f(0.0078125f), "0.007812");  // an exact tie rounds to even
    EXPECT_EQ(fast_f(FLT_MAX), "340282346638528859811704183484516925440.000000");
    EXPECT_EQ(fast_f(-NAN), "-nan");
}

// Every exponent, many mantissas: the fast path must agree with printf to the last character.
TEST(TextFormNumbers, AgreesWithPrintfAcrossTheFloatRange) {
    std::uint32_t mismatches = 0;
    // The counter is 64 bits wide because a 32-bit one would wrap past 0xffffffff and the loop
    // would never end. The odd step varies the low mantissa bits too, and gives roughly 2046
    // samples per exponent and sign.
    for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 4099) {
        const float value = from_bits(static_cast<std::uint32_t>(bits));
        // The count rises only on a mismatch, and the first nine are printed, so a broken
        // formatter does not flood the log with up to a million lines.
        if (fast_f(value) != printf_f(value) && ++mismatches < 10)
            ADD_FAILURE() << "bits " << bits << ": " << fast_f(value) << " != " << printf_f(value);
    }
    // These sit near rounding boundaries of the sixth decimal or are large, and the stride could
    // step over them. The literal 8589934592.5f is stored as 8589934592, since floats at 2^33 are
    // 1024 apart.
    for (float value : {0.5e-6f, 0.4999999e-6f, 1.5e-6f, 2.5e-6f, 8589934592.5f, 1e13f, 9.5e-7f})
        EXPECT_EQ(fast_f(value), printf_f(value));
    EXPECT_EQ(mismatches, 0u);
}

TEST(TextFormNumbers, DefaultTensorPrintsItsZeroedElement) {
    EXPECT_EQ(Tensor<float>().to_string(), "tensor(0D)<f>:\n 0.000000");
}
