// Tensors built from Python values: the Tensor(...) constructor overloads.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

#include "../tensor/tensor.hpp"

namespace quorvale::bindings {

namespace py = pybind11;

tensor::Tensor<float> tensor_from_rank_and_dims(int rank, const std::vector<int>& dims);
tensor::Tensor<float> tensor_from_dims(const py::args& dims);

}  // namespace quorvale::bindings
