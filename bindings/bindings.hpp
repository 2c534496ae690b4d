// Registration functions of the module, one per area, called in order by the module definition.
#pragma once

#include <pybind11/pybind11.h>

#include "tensor_caster.hpp"

namespace quorvale::bindings {

namespace py = pybind11;

void bind_basics(py::module_& m);
void bind_construction(py::module_& m);
void bind_tensor_class(py::module_& m);
void bind_image_io(py::module_& m);
void bind_edge_detection(py::module_& m);

}  // namespace quorvale::bindings
