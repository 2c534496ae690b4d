/*
 * Splits a picture's rows into fixed bands shared out over a thread pool, and widens 16-bit levels
 * to float through that split, one kernel call a row.
 */
#include "imaging/widened_levels.hpp"

#include <algorithm>

#include "imaging/kernels/kernel_table.hpp"
#include "imaging/schedules/thread_pool.hpp"

namespace imaging {

void for_rows_on_every_core(std::size_t rows, const std::function<void(std::size_t)>& row) {
    constexpr std::size_t band = 16;
    // Rounds up so a short last band still counts: 40 rows give 3 bands, the last holding rows 32
    // to 39; 0 rows give none.
    const int bands = static_cast<int>((rows + band - 1) / band);
    schedules::parallel_for(bands, schedules::usable_cores(), [&](int index, int) {
        const std::size_t first = static_cast<std::size_t>(index) * band;
        for (std::size_t r = first; r < std::min(rows, first + band); ++r) row(r);
    });
}

void widen_levels(const std::uint16_t* levels, std::ptrdiff_t stride, std::size_t rows, std::size_t cols, float* out,
                  std::ptrdiff_t out_stride) {
    const kernels::KernelTable& k = kernels::active();
    for_rows_on_every_core(rows, [&](std::size_t r) {
        // The row index is made signed before multiplying, so a negative stride steps backwards
        // instead of turning into a huge unsigned offset.
        k.widen_row16(levels + static_cast<std::ptrdiff_t>(r) * stride, out + static_cast<std::ptrdiff_t>(r) * out_stride,
                      static_cast<int>(cols));
    });
}

}  // namespace imaging
