// Conversions of Python values shared by the bindings.
#pragma once

#include <climits>
#include <new>

#include <pybind11/pybind11.h>

namespace quorvale::bindings {

namespace py = pybind11;

// pybind11's converting float cast, with a fast path for exact floats and ints.
inline float to_float(py::handle value) {
    PyObject* object = value.ptr();
    if (PyFloat_CheckExact(object)) return static_cast<float>(PyFloat_AS_DOUBLE(object));
    if (PyLong_CheckExact(object)) {
        const double number = PyLong_AsDouble(object);
        if (!(number == -1.0 && PyErr_Occurred())) return static_cast<float>(number);
        PyErr_Clear();  // too large for a double: let pybind11 raise its cast error
    }
    return py::cast<float>(value);
}

inline bool is_sequence(py::handle object) { return PySequence_Check(object.ptr()) == 1; }

// Length of a sequence as a 32-bit count; Python errors propagate unchanged.
inline int sequence_length(py::handle sequence) {
    const Py_ssize_t length = PySequence_Size(sequence.ptr());
    if (length < 0) throw py::error_already_set();
    if (length > INT_MAX) throw std::bad_array_new_length();
    return static_cast<int>(length);
}

inline py::object sequence_item(py::handle sequence, int index) {
    PyObject* item = PySequence_GetItem(sequence.ptr(), index);
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

}  // namespace quorvale::bindings
