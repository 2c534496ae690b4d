// The text form of a tensor: a header line, then every element as " %f", rows on their own lines.
#pragma once

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <typeinfo>

namespace tensor {

namespace text {

// Writes "%f" of `value` widened to double, exactly as printf does, into `out` (at least 48
// bytes); returns the number of characters. Exact integer arithmetic covers every value below
// about 2^43; larger ones and non-finite values go through snprintf.
inline int format_fixed6(float value, char* out) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint32_t exponent_bits = (bits >> 23) & 0xffu;
    const std::uint64_t mantissa_bits = bits & 0x7fffffu;
    // |value| = mantissa * 2^exponent, so |value| * 10^6 = (mantissa * 15625) * 2^(exponent + 6).
    const std::uint64_t mantissa = exponent_bits ? (mantissa_bits | 0x800000u) : mantissa_bits;
    const int shift = (exponent_bits ? static_cast<int>(exponent_bits) - 150 : -149) + 6;
    if (exponent_bits == 0xffu || shift > 25)
        return std::snprintf(out, 48, "%f", static_cast<double>(value));

    const std::uint64_t scaled = mantissa * 15625u;  // below 2^38
    std::uint64_t micros;
    if (shift >= 0) {
        micros = scaled << shift;
    } else if (-shift >= 40) {
        micros = 0;  // below half a millionth
    } else {
        // Round to nearest, ties to even, as printf does under the default rounding mode.
        const int drop = -shift;
        micros = scaled >> drop;
        const std::uint64_t rest = scaled & ((std::uint64_t{1} << drop) - 1);
        const std::uint64_t half = std::uint64_t{1} << (drop - 1);
        if (rest > half || (rest == half && (micros & 1u))) ++micros;
    }

    char digits[24];
    int n = 0;
    std::uint64_t whole = micros / 1000000u;
    std::uint32_t fraction = static_cast<std::uint32_t>(micros % 1000000u);
    for (int i = 0; i < 6; ++i, fraction /= 10) digits[n++] = static_cast<char>('0' + fraction % 10);
    digits[n++] = '.';
    do {
        digits[n++] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole != 0);

    int length = 0;
    if (bits >> 31) out[length++] = '-';
    while (n > 0) out[length++] = digits[--n];
    return length;
}

inline bool decimal_point_is_full_stop() {
    const std::lconv* conventions = std::localeconv();
    return conventions && std::strcmp(conventions->decimal_point, ".") == 0;
}

}  // namespace text

template <typename T>
std::string Tensor<T>::to_string() const {
    if (rank < 0 && dims == nullptr && data == nullptr) return "tensor(null)";

    std::string result = "tensor(" + std::to_string(rank) + "D)<" + typeid(T).name() + ">:\n";
    const int count = length();
    if (count <= 0) return result;

    const bool fast = text::decimal_point_is_full_stop();
    const int row = rank >= 1 ? dims[rank - 1] : 0;
    const int plane = rank >= 2 ? row * dims[rank - 2] : 0;
    result.reserve(result.size() + static_cast<std::size_t>(count) * 11 + 16);

    char number[64];
    int in_row = 0, in_plane = 0;
    for (int p = 0; p < count; ++p) {
        if (p != 0) {
            if (row && in_row == row) {
                result += '\n';
                in_row = 0;
            }
            if (plane && in_plane == plane) {
                result += '\n';
                in_plane = 0;
            }
        }
        ++in_row;
        ++in_plane;
        number[0] = ' ';
        const float value = static_cast<float>(data[p]);
        const int length_of_number =
            fast ? text::format_fixed6(value, number + 1)
                 : std::snprintf(number + 1, sizeof number - 1, "%f", static_cast<double>(value));
        result.append(number, static_cast<std::size_t>(length_of_number) + 1);
    }
    return result;
}

}  // namespace tensor
