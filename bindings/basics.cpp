// add_ints and make_tensor: the module's smoke-test functions.
#include <cstdint>
#include <iostream>

#include "../tensor/tensor.hpp"
#include "bindings.hpp"

namespace quorvale::bindings {

namespace {

int add_ints(int a, int b) {
    // Two's-complement wrap-around, without signed-overflow undefined behaviour.
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

int make_tensor() {
    tensor::Tensor<float> t(2, 3);
    std::cout << t.to_string() << '\n' << std::flush;
    return t.get_rank();
}

}  // namespace

void bind_basics(py::module_& m) {
    m.def("add_ints", &add_ints, "A test function");
    m.def("make_tensor", &make_tensor);
}

}  // namespace quorvale::bindings
