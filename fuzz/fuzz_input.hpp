// Reads typed values off the front of a fuzzer's byte string; an exhausted input reads zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

// A broken invariant is a finding: abort so that libFuzzer keeps the input.
inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T take() {
        T value{};
        const std::size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
        std::memcpy(&value, data_, n);
        data_ += n;
        size_ -= n;
        return value;
    }

    // A value in [low, high], spread over the whole range of one byte or int.
    int in_range(int low, int high) {
        const auto span = static_cast<std::uint32_t>(high - low) + 1u;
        const std::uint32_t raw = span <= 256u ? take<std::uint8_t>() : take<std::uint32_t>();
        return low + static_cast<int>(raw % span);
    }

    // Any float bit pattern, or (one time in two) a value from a short list of awkward ones.
    float any_float() {
        static const float awkward[] = {0.0f, -0.0f, 1.0f, 50.0f, 255.0f, 255.9f, 256.0f, -1.0f,
                                        1e30f, -1e30f, 3.4028235e38f, 1.17549435e-38f,
                                        1e-45f, 2147483648.0f, -2147483904.0f};
        const std::uint8_t pick = take<std::uint8_t>();
        if (pick & 1u) return take<float>();
        if (pick >> 1 < sizeof awkward / sizeof awkward[0]) return awkward[pick >> 1];
        const float special[] = {__builtin_nanf(""), -__builtin_nanf(""), __builtin_inff(),
                                 -__builtin_inff()};
        return special[(pick >> 1) % 4];
    }

    std::size_t remaining() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace fuzz
