// The Tensor class: constructors, read-only properties, element access by Python indices, repr.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.hpp"
#include "construction.hpp"
#include "python_values.hpp"

namespace quorvale::bindings {

using Tensor = tensor::Tensor<float>;

namespace {

// Turns `count` Python indices into an index list that is safe for unchecked addressing.
std::vector<int> validate_indices(const Tensor& t, const py::args& args, int count) {
    // get_element passes the number of arguments it got, so this is where a wrong count is
    // refused. set_element passes the rank itself, having checked its own count already.
    if (count != t.rank)
        throw std::runtime_error("Expected exactly " + std::to_string(t.rank) + " indices, got " +
                                 std::to_string(count));
    std::vector<int> index;
    index.reserve(static_cast<std::size_t>(count));
    for (int axis = 0; axis < count; ++axis) {
        py::handle arg = args[static_cast<std::size_t>(axis)];
        // Floats and NumPy integers are refused rather than converted. A bool passes, being a
        // subclass of int, so True means index 1.
        if (!PyLong_Check(arg.ptr())) throw std::runtime_error("All indices must be int");
        // An int that does not fit in 32 bits raises pybind11's cast error here, before the range
        // tests.
        const int value = py::cast<int>(arg);
        // Negative indices do not count from the end as they do in Python sequences.
        if (value < 0) throw std::runtime_error("Index must be >= 0");
        // An axis of extent 0 refuses every index, so no element of an empty tensor can be
        // addressed.
        if (value >= t.dims[axis])
            throw std::runtime_error("Index out of bounds at axis " + std::to_string(axis) +
                                     ": idx=" + std::to_string(value) +
                                     ", dim=" + std::to_string(t.dims[axis]));
        index.push_back(value);
    }
    return index;
}

float get_element(const Tensor& t, const py::args& args) {
    if (t.rank == 0) {
        if (!args.empty()) throw std::runtime_error("Scalar tensor: use get() with no indices");
        return t.data[0];
    }
    const auto index = validate_indices(t, args, static_cast<int>(args.size()));
    // With dims (2, 3), get(1, 2) reads element 1 * 3 + 2 = 5 of the row-major array.
    return t.data[t.offset_of(index)];
}

void set_element(Tensor& t, const py::args& args) {
    const int count = static_cast<int>(args.size());
    if (t.rank == 0) {
        if (count != 1) throw std::runtime_error("Scalar tensor: use set(value)");
        t.data[0] = to_float(args[0]);
        return;
    }
    // The value comes last, after one index per axis: a rank 2 tensor takes set(row, column,
    // value), three arguments.
    if (count != t.rank + 1)
        throw std::runtime_error("Expected " + std::to_string(t.rank) + " indices + value, got " +
                                 std::to_string(count));
    // Passing the rank rather than the argument count keeps the trailing value out of the index
    // checks, which would refuse a float.
    const auto index = validate_indices(t, args, t.rank);
    // If the value cannot be converted, to_float throws and the element keeps its old content.
    t.data[t.offset_of(index)] = to_float(args[static_cast<std::size_t>(t.rank)]);
}

// The element array as a C-contiguous float32 buffer of shape `dims`; a scalar is 0-d.
py::buffer_info element_buffer(Tensor& t) {
    // Clamping the rank at 0 gives an empty shape for a negative rank, instead of a range whose
    // end lies before its start.
    std::vector<py::ssize_t> shape(t.dims, t.dims + std::max(t.rank, 0));
    std::vector<py::ssize_t> strides(shape.size());
    py::ssize_t stride = sizeof(float);
    // Runs from the last axis to the first, as each stride is the byte size of everything to its
    // right. Dims (2, 3, 4) give strides 48, 16 and 4. For a scalar the loop does not run at all.
    for (std::size_t axis = shape.size(); axis-- > 0;) {
        strides[axis] = stride;
        stride *= shape[axis];
    }
    const auto ndim = static_cast<py::ssize_t>(shape.size());
    // Hands out the tensor's own pointer, so writes through the buffer change the tensor. `ndim`
    // was read beforehand because `shape` is moved from in this call.
    return py::buffer_info(t.data, sizeof(float), py::format_descriptor<float>::format(), ndim,
                           std::move(shape), std::move(strides), /*readonly=*/false);
}

}  // namespace

void bind_tensor_class(py::module_& m) {
    // The unique_ptr holder makes the Python instance the owner of the tensor, which is destroyed
    // along with it.
    py::class_<Tensor, std::unique_ptr<Tensor>> cls(m, "Tensor", py::buffer_protocol());
    cls.def(py::init<>());
    // pybind11 tries overloads in the order they are registered, so the form with rank and dims is
    // offered before tensor_from_dims.
    cls.def(py::init(&tensor_from_rank_and_dims), py::arg("rank"), py::arg("dims"));
    cls.def(py::init(&tensor_from_dims));

    // Getters wrapped as methods so that their signatures name `self`.
    cls.def_property_readonly(
        "rank", py::cpp_function([](const Tensor& t) { return t.get_rank(); }, py::is_method(cls)));
    cls.def_property_readonly(
        "length", py::cpp_function([](const Tensor& t) { return t.length(); }, py::is_method(cls)));
    cls.def_property_readonly("dims", py::cpp_function(
                                          [](const Tensor& t) {
                                              // Builds a new list on each access, so changing it
                                              // in Python does not resize the tensor.
                                              return t.rank > 0
                                                         ? std::vector<int>(t.dims, t.dims + t.rank)
                                                         : std::vector<int>();
                                          },
                                          py::is_method(cls)));

    cls.def("get", &get_element);
    cls.def("set", &set_element);
    // get and set are bound without this guard because they handle Python objects throughout;
    // formatting only reads the tensor.
    cls.def("__repr__", [](const Tensor& t) { return t.to_string(); }, without_gil());

    // NumPy and memoryview see the tensor's own elements: float32, row-major, writable.
    cls.def_buffer(&element_buffer);
}

}  // namespace quorvale::bindings
