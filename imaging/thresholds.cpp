// double_threshold and hysterisis: hysteresis links on a byte class map with a suppressed border.
#include "thresholds.hpp"

#include <cstring>

#include "image_rows.hpp"
#include "imaging/kernels/kernel_table.hpp"
#include "imaging/kernels/linking.hpp"
#include "imaging/schedules/reused_memory.hpp"

namespace imaging {

using Tensor = tensor::Tensor<float>;

Tensor double_threshold(const Tensor& image, float low, float high) {
    const ImageSize size = image_size(image);
    Tensor result(size.rows, size.cols, tensor::uninitialized);
    const kernels::KernelTable& k = kernels::active();
    for (int i = 0; i < size.rows; ++i) {
        const std::ptrdiff_t row = std::ptrdiff_t{i} * size.cols;
        k.threshold_row(image.data + row, result.data + row, size.cols, low, high);
    }
    return result;
}

Tensor hysterisis(const Tensor& image, float low, float high) {
    const ImageSize size = image_size(image);
    // One extra column on each side and one extra row above and below: a 3x4 image takes a stride
    // of 6 and 5 * 6 = 30 bytes.
    const std::ptrdiff_t stride = std::ptrdiff_t{size.cols} + 2;
    const std::size_t count = (static_cast<std::size_t>(size.rows) + 2) * static_cast<std::size_t>(stride);
    const schedules::ReusedMemory bytes(count);
    const kernels::ClassMap map{bytes.data(), stride, size.rows, size.cols};
    // Only the border is cleared: the classification writes every inner byte.
    std::memset(map.data, kernels::suppressed, static_cast<std::size_t>(stride));
    // The bottom border row is the last stride of the buffer, bytes 24 to 29 in that example.
    std::memset(map.data + count - static_cast<std::size_t>(stride), kernels::suppressed,
                static_cast<std::size_t>(stride));
    const kernels::KernelTable& k = kernels::active();
    for (int i = 0; i < size.rows; ++i) {
        std::uint8_t* row = map.row(i);
        // The side borders lie just outside the inner columns. With the border suppressed, pixels
        // at the picture's edge have eight neighbours inside the buffer, and no chain continues
        // through it.
        row[-1] = row[size.cols] = kernels::suppressed;
        k.classify_row(image.data + std::ptrdiff_t{i} * size.cols, row, size.cols, low, high);
    }
    // Linking waits until all rows are classified, since a chain may run up as well as down. The
    // whole picture is one stripe here.
    kernels::link_stripe(map, 0, size.rows);
    // The float result is written only from the linked classes, so a weak pixel that no strong one
    // reached ends as 0.
    Tensor result(size.rows, size.cols, tensor::uninitialized);
    for (int i = 0; i < size.rows; ++i)
        k.edge_row(map.row(i), result.data + std::ptrdiff_t{i} * size.cols, size.cols);
    return result;
}

}  // namespace imaging
