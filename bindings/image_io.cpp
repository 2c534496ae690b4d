// imread and imshow: image files in, windows out.
#include "bindings.hpp"

namespace quorvale::bindings {

void bind_image_io(py::module_& m) { (void)m; }

}  // namespace quorvale::bindings
