// The extents of a rank-2 image, read the way the element access checks them.
#pragma once

#include <stdexcept>

#include "tensor/tensor.hpp"

namespace imaging {

struct ImageSize {
    int rows;
    int cols;
};

// The stages that address pixels by (row, column) refuse another rank with the element
// access's own message, before the extents are read.
inline ImageSize image_size(const tensor::Tensor<float>& image) {
    if (image.rank != 2) throw std::runtime_error("Error: incorrect number of indexes");
    return {image.dims[0], image.dims[1]};
}

}  // namespace imaging
