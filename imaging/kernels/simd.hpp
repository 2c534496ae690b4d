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

// Bytes widen to 32-bit lanes and narrow back (values 0..255) with the instruction set's own
// conversions: the compiler's generic ones go through scalar code.
inline mask load_bytes(const std::uint8_t* p) {
#if defined(__AVX512F__)
    return reinterpret_cast<mask>(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
#elif defined(__AVX2__)
    return reinterpret_cast<mask>(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
#elif defined(__SSE2__)
    std::int32_t four;
    std::memcpy(&four, p, sizeof four);
    const __m128i zero = _mm_setzero_si128();
    return reinterpret_cast<mask>(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero), zero));
#else
    mask m;
    for (int lane = 0; lane < lanes; ++lane) m[lane] = p[lane];
    return m;
#endif
}

inline void store_bytes(std::uint8_t* p, mask m) {
#if defined(__AVX512F__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm512_cvtepi32_epi8(reinterpret_cast<__m512i>(m)));
#elif defined(__AVX2__)
    const __m256i words = _mm256_packus_epi32(reinterpret_cast<__m256i>(m), reinterpret_cast<__m256i>(m));
    const __m256i bytes8 = _mm256_packus_epi16(words, words);
    const __m128i low = _mm256_castsi256_si128(bytes8), high = _mm256_extracti128_si256(bytes8, 1);
    const std::int32_t first = _mm_cvtsi128_si32(low), second = _mm_cvtsi128_si32(high);
    std::memcpy(p, &first, 4);
    std::memcpy(p + 4, &second, 4);
#elif defined(__SSE2__)
    const __m128i words = _mm_packs_epi32(reinterpret_cast<__m128i>(m), reinterpret_cast<__m128i>(m));
    const std::int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(p, &four, sizeof four);
#else
    for (int lane = 0; lane < lanes; ++lane) p[lane] = static_cast<std::uint8_t>(m[lane]);
#endif
}

inline floats to_floats(mask m) { return __builtin_convertvector(m, floats); }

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
