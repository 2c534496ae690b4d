// One store of kept arrays for all of quorvale's extension modules: the first module loaded
// offers its own through pybind11's shared data, and the others use it. A tensor made by the
// package's detector and freed through _quorvale's Tensor type then comes back to the detector.
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include <pybind11/pybind11.h>

#include "tensor/kept_arrays.hpp"

namespace quorvale {

template <typename T>
void share_kept_arrays_of() {
    using Store = tensor::storage::KeptArrays<T>;
    const std::string name = std::string("quorvale.kept_arrays.") + typeid(T).name();
    if (void* shared = pybind11::get_shared_data(name))
        tensor::storage::kept_arrays_in_use<T>() = static_cast<Store*>(shared);
    else
        pybind11::set_shared_data(name, &tensor::storage::kept_arrays<T>());
}

// Called first thing when a module is loaded.
inline void share_kept_arrays() {
    share_kept_arrays_of<float>();
    share_kept_arrays_of<std::uint8_t>();
}

}  // namespace quorvale
