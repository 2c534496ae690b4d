// The double threshold, written once: as class bytes for hysteresis, as the values 255 / 50 / 0
// of double_threshold, and class bytes back to edges.
#include "imaging/kernels/rows.hpp"

namespace imaging::kernels::QUORVALE_ISA {

namespace {

// strong where v >= high, else weak where v >= low, else suppressed (NaN fails both tests).
mask classes_of(floats v, floats low, floats high) {
    const mask is_strong = v >= high;
    const mask is_weak = ~is_strong & (v >= low);
    return (is_strong & int{strong}) | (is_weak & int{weak});
}

std::uint8_t class_of(float v, float low, float high) {
    return v >= high ? strong : (v >= low ? weak : suppressed);
}

float value_of(int pixel_class) { return pixel_class == strong ? 255.0f : (pixel_class == weak ? 50.0f : 0.0f); }

}  // namespace

void threshold_row(const float* in, float* out, int cols, float low, float high) {
    const floats lo = splat(low), hi = splat(high);
    const floats strong_value = splat(255.0f), weak_value = splat(50.0f);
    int j = 0;
    for (; j + lanes <= cols; j += lanes) {
        const mask c = classes_of(load(in + j), lo, hi);
        store(out + j, select(c == int{strong}, strong_value, select(c == int{weak}, weak_value, floats{})));
    }
    for (; j < cols; ++j) out[j] = value_of(class_of(in[j], low, high));
}

void classify_row(const float* in, std::uint8_t* classes, int cols, float low, float high) {
    const floats lo = splat(low), hi = splat(high);
    int j = 0;
    for (; j + lanes <= cols; j += lanes) store_bytes(classes + j, classes_of(load(in + j), lo, hi));
    for (; j < cols; ++j) classes[j] = class_of(in[j], low, high);
}

void edge_row(const std::uint8_t* classes, float* out, int cols) {
    const floats edge = splat(255.0f);
    int j = 0;
    for (; j + lanes <= cols; j += lanes)
        store(out + j, select(load_bytes(classes + j) >= int{strong}, edge, floats{}));
    for (; j < cols; ++j) out[j] = classes[j] >= strong ? 255.0f : 0.0f;
}

}  // namespace imaging::kernels::QUORVALE_ISA
