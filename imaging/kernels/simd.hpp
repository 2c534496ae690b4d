// The vector type of the row kernels: its lane width follows the instruction set the including
// file is compiled for (16 floats with AVX-512, 8 with AVX2, 4 otherwise).
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// Each kernel file is compiled once per instruction set, with QUORVALE_ISA naming it; everything
// here lives in that set's own namespace, so no inline function compiled for a wider set can be
// picked by the linker for a narrower one.
#ifndef QUORVALE_ISA
#error "kernel sources are compiled once per instruction set, with QUORVALE_ISA defined"
#endif

namespace imaging::kernels::QUORVALE_ISA {

#if defined(__AVX512F__)
inline constexpr int lanes = 16;
#elif defined(__AVX2__)
inline constexpr int lanes = 8;
#else
inline constexpr int lanes = 4;
#endif

typedef float floats __attribute__((vector_size(lanes * sizeof(float))));
typedef std::int32_t mask __attribute__((vector_size(lanes * sizeof(std::int32_t))));
typedef std::uint8_t bytes __attribute__((vector_size(lanes)));

inline floats load(const float* p) {
    floats v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store(float* p, floats v) { std::memcpy(p, &v, sizeof v); }

inline floats splat(float x) {
    floats v;
    for (int lane = 0; lane < lanes; ++lane) v[lane] = x;
    return v;
}

inline mask load_bytes(const std::uint8_t* p) {
    bytes b;
    std::memcpy(&b, p, sizeof b);
    return __builtin_convertvector(b, mask);
}

inline void store_bytes(std::uint8_t* p, mask m) {
    const bytes b = __builtin_convertvector(m, bytes);
    std::memcpy(p, &b, sizeof b);
}

inline floats select(mask m, floats yes, floats no) { return m ? yes : no; }

// Correctly rounded in every lane, as the scalar square root is.
inline floats sqrt(floats v) {
#if defined(__AVX512F__)
    return reinterpret_cast<floats>(_mm512_sqrt_ps(reinterpret_cast<__m512>(v)));
#elif defined(__AVX2__)
    return reinterpret_cast<floats>(_mm256_sqrt_ps(reinterpret_cast<__m256>(v)));
#elif defined(__SSE2__)
    return reinterpret_cast<floats>(_mm_sqrt_ps(reinterpret_cast<__m128>(v)));
#else
    for (int lane = 0; lane < lanes; ++lane) v[lane] = __builtin_sqrtf(v[lane]);
    return v;
#endif
}

inline floats abs(floats v) {
    return reinterpret_cast<floats>(reinterpret_cast<mask>(v) & 0x7fffffff);
}

}  // namespace imaging::kernels::QUORVALE_ISA
