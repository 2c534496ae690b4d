// double_threshold and hysterisis: hysteresis links on a byte class map with a zero border.
#include "thresholds.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "image_rows.hpp"

namespace imaging {

using Tensor = tensor::Tensor<float>;

namespace {

// Class map values. A weak pixel that is reached becomes `reached`, so it is never queued twice
// and the scan for strong pixels never meets it.
constexpr std::uint8_t suppressed = 0, weak = 1, strong = 2, reached = 3;

__attribute__((target_clones("avx2", "default"))) void threshold_row(
    const float* __restrict in, float* __restrict out, int cols, float low, float high) {
    for (int j = 0; j < cols; ++j) {
        const float v = in[j];
        out[j] = v >= high ? 255.0f : (v >= low ? 50.0f : 0.0f);
    }
}

typedef float vec8 __attribute__((vector_size(32)));
typedef std::int32_t int8x32 __attribute__((vector_size(32)));
typedef std::uint8_t byte8 __attribute__((vector_size(8)));
typedef std::uint8_t byte32 __attribute__((vector_size(32)));

std::uint8_t class_of(float v, float low, float high) {
    return v >= high ? strong : (v >= low ? weak : suppressed);
}

// Eight pixels at a time: the comparisons give all-ones lanes, which select the class bits.
__attribute__((target_clones("avx2", "default"))) void classify_row(
    const float* __restrict in, std::uint8_t* __restrict classes, int cols, float low,
    float high) {
    int j = 0;
    for (; j + 8 <= cols; j += 8) {
        vec8 v;
        std::memcpy(&v, in + j, sizeof v);
        const int8x32 is_strong = v >= high;
        const int8x32 is_weak = ~is_strong & (v >= low);
        const byte32 lanes = reinterpret_cast<byte32>((is_strong & strong) | (is_weak & weak));
        const byte8 bytes = __builtin_shufflevector(lanes, lanes, 0, 4, 8, 12, 16, 20, 24, 28);
        std::memcpy(classes + j, &bytes, sizeof bytes);
    }
    for (; j < cols; ++j) classes[j] = class_of(in[j], low, high);
}

__attribute__((target_clones("avx2", "default"))) void edge_row(
    const std::uint8_t* __restrict classes, float* __restrict out, int cols) {
    for (int j = 0; j < cols; ++j) out[j] = classes[j] >= strong ? 255.0f : 0.0f;
}

// Breadth-first from each strong pixel over weak ones; positions are offsets into the padded
// map, whose zero border stops the walk at the image's edges without any bounds test.
template <typename Offset>
void link_weak_pixels(std::uint8_t* classes, std::size_t count, std::ptrdiff_t stride) {
    const std::ptrdiff_t neighbours[8] = {-stride - 1, -stride, -stride + 1, -1,
                                          1,           stride - 1, stride,  stride + 1};
    std::vector<Offset> pending;
    std::uint8_t* const end = classes + count;
    for (std::uint8_t* p = classes; (p = static_cast<std::uint8_t*>(
                                         std::memchr(p, strong, static_cast<std::size_t>(end - p)))) != nullptr;
         ++p) {
        pending.clear();
        pending.push_back(static_cast<Offset>(p - classes));
        for (std::size_t head = 0; head < pending.size(); ++head) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(pending[head]);
            for (const std::ptrdiff_t step : neighbours) {
                std::uint8_t& neighbour = classes[at + step];
                if (neighbour == weak) {
                    neighbour = reached;
                    pending.push_back(static_cast<Offset>(at + step));
                }
            }
        }
    }
}

}  // namespace

Tensor double_threshold(const Tensor& image, float low, float high) {
    const ImageSize size = image_size(image);
    Tensor result(size.rows, size.cols, tensor::uninitialized);
    for (int i = 0; i < size.rows; ++i) {
        const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(i) * size.cols;
        threshold_row(image.data + row, result.data + row, size.cols, low, high);
    }
    return result;
}

Tensor hysterisis(const Tensor& image, float low, float high) {
    const ImageSize size = image_size(image);
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(size.cols) + 2;
    const std::size_t count = (static_cast<std::size_t>(size.rows) + 2) * static_cast<std::size_t>(stride);
    // Only the border is cleared: the classification writes every inner byte.
    const std::unique_ptr<std::uint8_t[]> map(new std::uint8_t[count]);
    std::uint8_t* const classes = map.get();
    std::memset(classes, suppressed, static_cast<std::size_t>(stride));
    std::memset(classes + count - static_cast<std::size_t>(stride), suppressed, static_cast<std::size_t>(stride));
    for (int i = 0; i < size.rows; ++i) {
        std::uint8_t* row = classes + (i + 1) * stride;
        row[0] = row[stride - 1] = suppressed;
        classify_row(image.data + static_cast<std::ptrdiff_t>(i) * size.cols, row + 1, size.cols, low, high);
    }

    if (count <= static_cast<std::size_t>(INT32_MAX))
        link_weak_pixels<std::int32_t>(classes, count, stride);
    else
        link_weak_pixels<std::int64_t>(classes, count, stride);

    Tensor result(size.rows, size.cols, tensor::uninitialized);
    for (int i = 0; i < size.rows; ++i)
        edge_row(classes + (i + 1) * stride + 1,
                 result.data + static_cast<std::ptrdiff_t>(i) * size.cols, size.cols);
    return result;
}

}  // namespace imaging
