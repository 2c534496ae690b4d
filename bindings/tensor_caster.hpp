// Tensor arguments: an instance whose __init__ never ran is refused, never read.
#pragma once

#include <pybind11/pybind11.h>

#include "../tensor/tensor.hpp"

namespace pybind11::detail {

// `Tensor.__new__(Tensor)` makes an instance without running __init__, and pybind11 would hand
// such an instance to a binding as unconstructed memory. Loading one raises TypeError instead
// (BufferError, caused by it, through the buffer protocol).
template <>
class type_caster<tensor::Tensor<float>> : public type_caster_base<tensor::Tensor<float>> {
public:
    bool load(handle src, bool convert) {
        if (src && typeinfo != nullptr && PyObject_TypeCheck(src.ptr(), typeinfo->type)) {
            auto* self = reinterpret_cast<instance*>(src.ptr());
            if (!self->get_value_and_holder(typeinfo, false).holder_constructed())
                throw type_error("_quorvale.Tensor.__init__() was never called on this instance");
        }
        return type_caster_base<tensor::Tensor<float>>::load(src, convert);
    }
};

}  // namespace pybind11::detail
