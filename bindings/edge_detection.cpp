// The edge-detection stages: gaussian_blur, sobel_operator, non_max_suppression, thresholds.
#include "bindings.hpp"

namespace quorvale::bindings {

void bind_edge_detection(py::module_& m) { (void)m; }

}  // namespace quorvale::bindings
