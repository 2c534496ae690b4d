// The double threshold: as values 255 / 50 / 0, as class bytes, and class bytes back to edges.
#include "imaging/kernels/rows.hpp"

namespace imaging::kernels::QUORVALE_ISA {

namespace {

std::uint8_t class_of(float v, float low, float high) {
    return v >= high ? strong : (v >= low ? weak : suppressed);
}

}  // namespace

void threshold_row(const float* in, float* out, int cols, float low, float high) {
    const floats lo = splat(low), hi = splat(high);
    const floats strong_value = splat(255.0f), weak_value = splat(50.0f);
    int j = 0;
    for (; j + lanes <= cols; j += lanes) {
        const floats v = load(in + j);
        store(out + j, select(v >= hi, strong_value, select(v >= lo, weak_value, floats{})));
    }
    for (; j < cols; ++j) out[j] = in[j] >= high ? 255.0f : (in[j] >= low ? 50.0f : 0.0f);
}

void classify_row(const float* in, std::uint8_t* classes, int cols, float low, float high) {
    const floats lo = splat(low), hi = splat(high);
    int j = 0;
    for (; j + lanes <= cols; j += lanes) {
        const floats v = load(in + j);
        const mask is_strong = v >= hi;
        const mask is_weak = ~is_strong & (v >= lo);
        store_bytes(classes + j, (is_strong & int{strong}) | (is_weak & int{weak}));
    }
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
