// The quorvale._native module: its docstring and its areas, in registration order.
#include "bindings/kept_arrays_shared.hpp"
#include "native.hpp"

PYBIND11_MODULE(_native, m) {
    using namespace quorvale::native;
    quorvale::share_kept_arrays();
    m.doc() = "quorvale's native detector: fused, multi-core, GIL-free.";
    bind_detector(m);
    bind_pictures(m);
    bind_tuning_window(m);
    bind_tiles(m);
    bind_subpixel(m);
}
