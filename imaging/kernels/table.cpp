// The kernel table of the instruction set this file is compiled for.
#include "imaging/kernels/rows.hpp"

namespace imaging::kernels::QUORVALE_ISA {

#define QUORVALE_STRINGIFY(name) #name
#define QUORVALE_NAME(name) QUORVALE_STRINGIFY(name)

extern const KernelTable table;
const KernelTable table = {
    QUORVALE_NAME(QUORVALE_ISA), widen_row,       blur_rows,          gradient_row,
    direction_row,               largest_of_row,  scale_row,          suppress_row_any,
    suppress_row_along,          threshold_row,   classify_row,       edge_row,
};

}  // namespace imaging::kernels::QUORVALE_ISA
