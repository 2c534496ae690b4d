// Registration functions of the module, one per area, called in order by the module definition.
#pragma once

#include <pybind11/pybind11.h>

#include "tensor_caster.hpp"

namespace quorvale::bindings {

namespace py = pybind11;

// Computations run without the interpreter lock; the call's arguments and result are converted
// with it. A tensor argument stays alive and keeps its size meanwhile: the caller's references
// hold it, and pybind11 ignores __init__ on an instance that is already constructed. Writing its
// elements meanwhile (Tensor.set, a NumPy view) is the caller's data race, as with NumPy arrays.
using without_gil = py::call_guard<py::gil_scoped_release>;

void bind_basics(py::module_& m);
void bind_construction(py::module_& m);
void bind_tensor_class(py::module_& m);
void bind_image_io(py::module_& m);
void bind_edge_detection(py::module_& m);

}  // namespace quorvale::bindings
