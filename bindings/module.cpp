// The _quorvale extension module: its docstring and the binding table, in registration order.
#include "bindings.hpp"
#include "bindings/kept_arrays_shared.hpp"

PYBIND11_MODULE(_quorvale, m) {
    using namespace quorvale::bindings;
    quorvale::share_kept_arrays();
    m.doc() = "Plexwright Python bindings";
    bind_basics(m);
    bind_construction(m);
    bind_tensor_class(m);
    bind_image_io(m);
    bind_edge_detection(m);
}
