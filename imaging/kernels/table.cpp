// The kernel table of the instruction set this file is compiled for.
#include "imaging/kernels/rows.hpp"

namespace imaging::kernels::QUORVALE_ISA {

#define QUORVALE_STRINGIFY(name) #name
#define QUORVALE_NAME(name) QUORVALE_STRINGIFY(name)

extern const KernelTable table;
// Filled field by field, at compile time: constant-initialized before any code runs.
const KernelTable table = [] {
    KernelTable t{};
    t.name = QUORVALE_NAME(QUORVALE_ISA);
    t.widen_row = widen_row;
    t.widen_row16 = widen_row16;
    t.blur_rows = blur_rows;
    t.blur_walk = blur_walk;
    t.gradient_row = gradient_row;
    t.direction_row = direction_row;
    t.largest_of_row = largest_of_row;
    t.scale_row = scale_row;
    t.suppress_row_any = suppress_row_any;
    t.suppress_row_along = suppress_row_along;
    t.threshold_row = threshold_row;
    t.classify_row = classify_row;
    t.edge_row = edge_row;
    t.locate_row = locate_row;
    return t;
}();

}  // namespace imaging::kernels::QUORVALE_ISA
