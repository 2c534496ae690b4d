// Element-wise scalar operations on tensors: each makes a new tensor of the operand's shape.
#pragma once

#include "tensor.hpp"

namespace tensor {

template <typename T, typename Op>
Tensor<T> map_elements(const Tensor<T>& operand, Op op) {
    Tensor<T> result(operand.rank, operand.dims, uninitialized);
    const int count = operand.length();
    const T* source = operand.data;
    T* target = result.data;
    for (int p = 0; p < count; ++p) target[p] = op(source[p]);
    return result;
}

template <typename T>
Tensor<T> div(const Tensor<T>& operand, T divisor) {
    return map_elements(operand, [divisor](T value) -> T { return value / divisor; });
}

template <typename T>
Tensor<T> mul(const Tensor<T>& operand, T factor) {
    return map_elements(operand, [factor](T value) -> T { return value * factor; });
}

}  // namespace tensor
