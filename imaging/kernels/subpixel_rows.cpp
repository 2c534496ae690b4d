// Sub-pixel positions of edge pixels: the peak of the gradient magnitude along the gradient, and
// the gradient's direction there, as quorvale.detector.subpixel states it.
#include <cstdint>
#include <cstring>

#include "imaging/kernels/responses.hpp"
#include "imaging/kernels/rows.hpp"

namespace imaging::kernels::QUORVALE_ISA {

namespace {

// The natural logarithm of x > 0, in float32 operations of a fixed order (no libm, whose last
// bit differs between libraries): x = m * 2^e with m in [sqrt(1/2), sqrt(2)), then
// log m = 2 s (1 + s^2/3 + s^4/5 + s^6/7 + s^8/9) with s = (m - 1) / (m + 1), |s| < 0.172.
float logarithm(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    int e = static_cast<int>(bits >> 23) - 127;
    bits = (bits & 0x007fffffu) | 0x3f800000u;
    float m;
    std::memcpy(&m, &bits, sizeof m);
    if (m >= 1.41421356f) {
        m = m * 0.5f;
        e = e + 1;
    }
    const float s = (m - 1.0f) / (m + 1.0f);
    const float z = s * s;
    const float series = 1.0f + z * (0.33333334f + z * (0.2f + z * (0.14285715f + z * 0.11111111f)));
    return static_cast<float>(e) * 0.69314718f + (s + s) * series;
}

// The vertex of the parabola through (-1, behind), (0, centre), (1, ahead), within one step of
// the centre; 0 where the three values make no peak (a plateau, a NaN).
float vertex(float behind, float centre, float ahead) {
    const float curvature = (behind + ahead) - (centre + centre);
    if (!(curvature < 0.0f)) return 0.0f;
    const float q = (behind - ahead) / (curvature + curvature);
    return q < -1.0f ? -1.0f : (q > 1.0f ? 1.0f : q);
}

// The vertex for the logarithms of the three magnitudes (a Gaussian through them), or for the
// magnitudes themselves where one is 0, subnormal or not finite.
float peak(float behind, float centre, float ahead) {
    constexpr float smallest = 1.17549435e-38f, largest = 3.40282347e+38f;
    const bool logs = behind >= smallest && centre >= smallest && ahead >= smallest && behind <= largest &&
                      centre <= largest && ahead <= largest;
    if (logs) return vertex(logarithm(behind), logarithm(centre), logarithm(ahead));
    return vertex(behind, centre, ahead);
}

// `near` + k * (`far` - `near`): the magnitude at a fraction k of the way along a side of the
// ring of neighbours.
float between(float near, float far, float k) { return near + k * (far - near); }

}  // namespace

// Scalar on purpose: a few pixels per row, and every instruction set gives the same bits.
void locate_row(const float* const* blurred, const float* const* magnitude, const int* columns, int count,
                float* located) {
    const float *up = blurred[0], *mid = blurred[1], *down = blurred[2];
    for (int n = 0; n < count; ++n) {
        const int x = columns[n];
        const auto [gx, gy] =
            responses(up[x - 1], up[x], up[x + 1], mid[x - 1], mid[x + 1], down[x - 1], down[x], down[x + 1]);
        const float ax = __builtin_fabsf(gx), ay = __builtin_fabsf(gy);
        const float centre = magnitude[1][x];
        float q = 0.0f, step_row = 0.0f, step_col = 0.0f;
        if (ax >= ay && ax > 0.0f) {
            // The gradient's line leaves the ring through columns x - 1 and x + 1.
            const int sx = gx > 0.0f ? 1 : -1, sy = gy >= 0.0f ? 1 : -1;
            const float k = ay / ax;
            const float ahead = between(magnitude[1][x + sx], magnitude[1 + sy][x + sx], k);
            const float behind = between(magnitude[1][x - sx], magnitude[1 - sy][x - sx], k);
            q = peak(behind, centre, ahead);
            step_row = gy / ax;
            step_col = gx / ax;
        } else if (ay > ax) {
            // ... through rows x - 1 and x + 1.
            const int sy = gy > 0.0f ? 1 : -1, sx = gx >= 0.0f ? 1 : -1;
            const float k = ax / ay;
            const float ahead = between(magnitude[1 + sy][x], magnitude[1 + sy][x + sx], k);
            const float behind = between(magnitude[1 - sy][x], magnitude[1 - sy][x - sx], k);
            q = peak(behind, centre, ahead);
            step_row = gy / ay;
            step_col = gx / ay;
        }
        float row = q * step_row, col = q * step_col;
        if (!(__builtin_fabsf(row) <= 1.5f && __builtin_fabsf(col) <= 1.5f)) row = col = 0.0f;
        const float length = __builtin_sqrtf(gy * gy + gx * gx);
        const bool normal = length > 0.0f && length <= 3.40282347e+38f;
        located[4 * n] = row;
        located[4 * n + 1] = col;
        located[4 * n + 2] = normal ? gy / length : 0.0f;
        located[4 * n + 3] = normal ? gx / length : 0.0f;
    }
}

}  // namespace imaging::kernels::QUORVALE_ISA
