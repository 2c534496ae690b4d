// Tensors built from Python values: Tensor(rank, dims), Tensor(*dims), scalar and from_list.
#include "construction.hpp"

#include <stdexcept>

#include "bindings.hpp"
#include "python_values.hpp"

namespace quorvale::bindings {

using Tensor = tensor::Tensor<float>;

// Each check guards the next step: once a negative rank is refused, the cast to size_t below keeps
// its value, and the length test guarantees that dims.data() has the rank entries the constructor
// is told to expect.
Tensor tensor_from_rank_and_dims(int rank, const std::vector<int>& dims) {
    if (rank < 0) throw std::runtime_error("Tensor(rank, dims): rank must be >= 0");
    if (rank == 0)
        throw std::runtime_error("Incorrect type: only ints in explicit Tensor(int ... dims)");
    if (dims.size() != static_cast<std::size_t>(rank))
        throw std::runtime_error("Tensor(rank, dims): len(dims) must equal rank");
    for (int extent : dims)
        if (extent <= 0) throw std::runtime_error("Tensor(rank, dims): dims must be > 0");
    return Tensor(rank, dims.data());
}

Tensor tensor_from_dims(const py::args& args) {
    if (args.empty()) throw std::runtime_error("Tensor(*dims): provide at least one int");
    std::vector<int> dims;
    dims.reserve(args.size());
    for (py::handle arg : args) {
        // PyLong_Check also accepts subclasses of int, so True counts as 1, while a float such as
        // 3.0 is refused rather than truncated. An int too large for a C int makes the cast below
        // throw.
        if (!PyLong_Check(arg.ptr())) throw std::runtime_error("Tensor(*dims): all dims must be int");
        const int extent = py::cast<int>(arg);
        if (extent < 1) throw std::runtime_error("Tensor(*dims): dims must be > 0");
        dims.push_back(extent);
    }
    return Tensor(static_cast<int>(dims.size()), dims.data());
}

namespace {

Tensor scalar(float value) {
    Tensor result;
    result.data[0] = value;
    return result;
}

// The storage starts uninitialized, so the loop has to write each element before the tensor is
// returned. If an item fails to convert, the exception drops the half-filled tensor.
Tensor fill_1d(py::handle sequence) {
    const int length = sequence_length(sequence);
    Tensor result(1, &length, tensor::uninitialized);
    for (int i = 0; i < length; ++i) result(i) = to_float(sequence_item(sequence, i));
    return result;
}

Tensor fill_2d(py::handle sequence) {
    const int rows = sequence_length(sequence);
    if (rows == 0) throw std::runtime_error("from_list: empty 2D list");
    py::object first = sequence_item(sequence, 0);
    if (!is_sequence(first)) throw std::runtime_error("from_list: expected list of lists");
    const int cols = sequence_length(first);
    if (cols == 0) throw std::runtime_error("from_list: empty row in 2D list");

    // The first row sets cols and this pass holds each row to it before storage is allocated: [[1,
    // 2], [3]] gives cols = 2 and stops at row 1. The filling loop relies on this when it indexes
    // each row up to cols.
    for (int i = 0; i < rows; ++i) {
        py::object row = sequence_item(sequence, i);
        if (!is_sequence(row)) throw std::runtime_error("from_list: expected list of lists");
        if (sequence_length(row) != cols)
            throw std::runtime_error("from_list: all rows must have same length");
    }

    Tensor result(rows, cols, tensor::uninitialized);
    for (int i = 0; i < rows; ++i) {
        py::object row = sequence_item(sequence, i);
        for (int j = 0; j < cols; ++j) result(i, j) = to_float(sequence_item(row, j));
    }
    return result;
}

// The first item alone picks the shape, so the empty check must come before it is fetched. [[1],
// 2] goes to fill_2d, which refuses row 1, while [1, [2]] goes to fill_1d, which hands the inner
// list to to_float.
Tensor from_list(const py::object& data) {
    if (!is_sequence(data)) throw std::runtime_error("from_list: expected a sequence");
    if (sequence_length(data) == 0) throw std::runtime_error("from_list: empty list");
    return is_sequence(sequence_item(data, 0)) ? fill_2d(data) : fill_1d(data);
}

}  // namespace

// from_list reads Python objects throughout, so it is bound without the without_gil guard.
void bind_construction(py::module_& m) {
    m.def("scalar", &scalar, py::arg("value"));
    m.def("from_list", &from_list, py::arg("data"));
}

}  // namespace quorvale::bindings
