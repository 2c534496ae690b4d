// The rule that chooses the blur and the thresholds, exactly.
//
// 1. Noise sigma: on rows 1, 1 + t, 1 + 2t, ... (t = 1 + (H*W - 1) / 2^18, at most about 2^18
//    samples), every column but the first and last, Immerkaer's residual in float32, in this
//    order: r = ((x[i-1,j-1] + x[i-1,j+1]) + (x[i+1,j-1] + x[i+1,j+1])
//                - 2 * ((x[i-1,j] + x[i,j-1]) + (x[i,j+1] + x[i+1,j]))) + 4 * x[i,j].
//    v = the median of the finite |r| (rank (n - 1) / 2 from 0, ascending);
//    sigma = v * 0.24710037f, 1 / (6 * the median of |N(0, 1)|), the mask's norm being 6.
// 2. Contrast R: k = min(8, H, W); float32 sums of the whole k x k blocks from (0, 0), each row
//    after row, left to right, from 0; the finite ones S sorted, lo = (nb - 1) / 200,
//    hi = nb - 1 - lo; R = (S[hi] - S[lo]) / (k*k), or (S[nb-1] - S[0]) / (k*k) when that is 0.
// 3. Blur: the smallest b in 1..10 with RHO[b] * R >= 16 * sigma, else 10.
// 4. Thresholds in the unscaled gradient's units, s = sigma * N[b] (the noise width of the
//    Sobel response after b blurs) and g = R * E[b] (the response's peak across a unit step):
//    high = max(0.25 g, 4.5 s, min(6 s, 0.375 g)), low = max(0.175 g, 3 s, min(4 s, 0.25 g)).
// N and E follow from the integer kernels: G_b = (the 5x5 weights)^(*b) * Sobel-x, over 159^b;
// N[b] = sqrt(sum of G_b^2), E[b] = the largest |sum of G_b's columns up to an offset|.
#include "imaging/automatic.hpp"
#include "imaging/schedules/reused_memory.hpp"
#include "imaging/schedules/thread_pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace imaging::automatic {

namespace {

constexpr float noise_widths[most_blur] = {0.8430489f, 0.4939145f, 0.3495376f, 0.2704983f, 0.2206195f,
                                           0.1862746f, 0.1611838f, 0.1420506f, 0.1269781f, 0.1147976f};
constexpr float step_peaks[most_blur] = {2.1886792f, 1.7219256f, 1.4613953f, 1.2919599f, 1.1704170f,
                                         1.0777718f, 1.0041333f, 0.9437817f, 0.8931488f, 0.8498782f};
constexpr float step_to_noise[most_blur] = {2.596148f, 3.486283f, 4.180938f, 4.776222f, 5.305138f,
                                            5.785930f, 6.229742f, 6.643983f, 7.033878f, 7.403272f};
constexpr float median_to_sigma = 0.24710037f;
constexpr std::int64_t samples = std::int64_t{1} << 18;
constexpr int widest_block = 8;

// The sum of eight bytes: added in pairs, fours and eights within one 64-bit word.
std::uint32_t sum_of_eight(const std::uint8_t* bytes) {
    std::uint64_t v;
    std::memcpy(&v, bytes, sizeof v);
    v = (v & 0x00FF00FF00FF00FFull) + ((v >> 8) & 0x00FF00FF00FF00FFull);
    v = (v & 0x0000FFFF0000FFFFull) + ((v >> 16) & 0x0000FFFF0000FFFFull);
    return static_cast<std::uint32_t>((v & 0xFFFFFFFFull) + (v >> 32));
}

// The sums of `across` blocks of 8 x 8 bytes side by side, from the first of their rows, into
// `sums`: two blocks at a time by the sum of absolute differences from zero, which every x86-64
// processor has.
void sums_of_blocks(const std::uint8_t* first, std::ptrdiff_t stride, int across, std::uint32_t* sums) {
    int b = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; b + 2 <= across; b += 2) {
        __m128i pair = zero;
        for (int r = 0; r < 8; ++r)
            pair = _mm_add_epi64(pair, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                                        first + r * stride + 8 * b)),
                                                    zero));
        sums[b] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(pair));
        sums[b + 1] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(pair, 8)));
    }
#endif
    for (; b < across; ++b) {
        std::uint32_t sum = 0;
        for (int r = 0; r < 8; ++r) sum += sum_of_eight(first + r * stride + 8 * b);
        sums[b] = sum;
    }
}

// A key whose unsigned order is the order of the float32 values (-0 before +0).
std::uint32_t ordered_key(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

float value_of_key(std::uint32_t key) {
    const std::uint32_t bits = (key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The value of rank `rank` (0-based, ascending) among `values`, none NaN: a radix selection,
// 11, 11 and 10 bits of the keys at a time, each round keeping the keys of the bucket that holds
// the rank. Two passes over the values, then a few over what is left; nothing is sorted.
float order_statistic(const std::vector<float>& values, std::size_t rank) {
    std::vector<std::uint32_t> keys(values.size());
    std::transform(values.begin(), values.end(), keys.begin(), ordered_key);
    std::size_t left = values.size();
    for (const int shift : {21, 10, 0}) {
        const std::uint32_t buckets = shift == 0 ? 1024 : 2048;
        const auto digit = [&](std::uint32_t key) { return (key >> shift) & (buckets - 1); };
        // Four tables, a key in each in turn, so that a run of keys in one bucket does not wait
        // on its own increments.
        std::vector<std::size_t> counts(4 * buckets);
        std::size_t i = 0;
        for (; i + 4 <= left; i += 4)
            for (std::size_t lane = 0; lane < 4; ++lane) ++counts[lane * buckets + digit(keys[i + lane])];
        for (; i < left; ++i) ++counts[digit(keys[i])];
        std::uint32_t bucket = 0;
        for (;; ++bucket) {
            const std::size_t in_bucket =
                counts[bucket] + counts[buckets + bucket] + counts[2 * buckets + bucket] + counts[3 * buckets + bucket];
            if (rank < in_bucket) break;
            rank -= in_bucket;
        }
        std::size_t kept = 0;  // never ahead of what is read
        for (std::size_t j = 0; j < left; ++j) {
            keys[kept] = keys[j];
            kept += digit(keys[j]) == bucket;
        }
        left = kept;
    }
    return value_of_key(keys.front());
}

// The part's block side, once the part and its block are checked.
template <typename Pixel>
int checked_block(GrayImage<Pixel> block, const Part& part) {
    const int k = std::min({widest_block, part.rows, part.cols});
    const auto aligned = [&](int at, int end) { return at % k == 0 || at == end; };
    if (!aligned(part.first_row, part.rows) || !aligned(part.end_row, part.rows) ||
        !aligned(part.first_col, part.cols) || !aligned(part.end_col, part.cols))
        throw std::invalid_argument("measure: a part must start and end on the grid of " + std::to_string(k) +
                                    " x " + std::to_string(k) + " blocks");
    const int top = std::max(part.first_row - 1, 0), left = std::max(part.first_col - 1, 0);
    if (part.first_row < 0 || part.first_col < 0 || part.end_row > part.rows || part.end_col > part.cols ||
        block.rows != std::min(part.end_row + 1, part.rows) - top ||
        block.cols != std::min(part.end_col + 1, part.cols) - left)
        throw std::invalid_argument("measure: the block must cover the part and the ring around it in the picture");
    return k;
}

// The finite residual magnitudes of one row, columns first_col to end_col - 1, into `out`.
void residual_row(const float* __restrict up, const float* __restrict here, const float* __restrict down,
                  int first_col, int end_col, std::vector<float>& out) {
    out.resize(static_cast<std::size_t>(std::max(end_col - first_col, 0)));
    float* __restrict r = out.data() - first_col;
    for (int j = first_col; j < end_col; ++j) {
        const float corners = (up[j - 1] + up[j + 1]) + (down[j - 1] + down[j + 1]);
        const float sides = (up[j] + here[j - 1]) + (here[j + 1] + down[j]);
        r[j] = std::fabs((corners - 2.0f * sides) + 4.0f * here[j]);
    }
    int finite = 1;
    for (const float v : out) finite &= v <= std::numeric_limits<float>::max();
    if (!finite)
        out.erase(std::remove_if(out.begin(), out.end(), [](float v) { return !std::isfinite(v); }), out.end());
}

// The same for 8- and 16-bit levels: every sum is an integer below 2^20, which float32 holds
// exactly in any order, so integer arithmetic gives the same magnitudes, many columns at a time
// (kept as integers for bytes, whose counts the choice adds up).
template <typename Level, typename Magnitude>
void residual_row(const Level* __restrict up, const Level* __restrict here, const Level* __restrict down,
                  int first_col, int end_col, std::vector<Magnitude>& out) {
    static_assert(std::is_integral_v<Level>);
    out.resize(static_cast<std::size_t>(std::max(end_col - first_col, 0)));
    Magnitude* __restrict r = out.data() - first_col;
    for (int j = first_col; j < end_col; ++j) {
        const int corners = (up[j - 1] + up[j + 1]) + (down[j - 1] + down[j + 1]);
        const int sides = (up[j] + here[j - 1]) + (here[j + 1] + down[j]);
        const int v = (corners - 2 * sides) + 4 * here[j];
        r[j] = static_cast<Magnitude>(v < 0 ? -v : v);
    }
}

// Every how many rows the residuals are sampled.
std::int64_t sample_stride(const Part& part) { return 1 + (std::int64_t{part.rows} * part.cols - 1) / samples; }

// Hands the finite residual magnitudes of the part to `residuals`, a row at a time (float32
// values, or integers for bytes), and the sums of its blocks of k x k to `block_sums`, a row of
// blocks at a time (float32 values, not all finite, or integers for bytes).
template <typename Pixel, typename Residuals, typename BlockSums>
void measure_into(GrayImage<Pixel> block, const Part& part, int k, Residuals residuals, BlockSums block_sums) {
    const int top = std::max(part.first_row - 1, 0), left = std::max(part.first_col - 1, 0);

    // 1. Residuals of the sampled rows that lie in the part.
    if (part.rows >= 3 && part.cols >= 3) {
        const std::int64_t stride = sample_stride(part);
        const int first_col = std::max(part.first_col, 1), end_col = std::min(part.end_col, part.cols - 1);
        const int first_row = std::max(part.first_row, 1), end_row = std::min(part.end_row, part.rows - 1);
        std::vector<std::conditional_t<std::is_same_v<Pixel, std::uint8_t>, std::uint16_t, float>> row;
        for (int i = first_row; i < end_row; ++i) {
            if ((i - 1) % stride != 0) continue;
            const Pixel* up = block.data + (i - 1 - top) * block.stride - left;
            const Pixel* here = up + block.stride;
            const Pixel* down = here + block.stride;
            residual_row(up, here, down, first_col, end_col, row);
            residuals(row);
        }
    }
    // 2. Sums of the whole blocks that start in the part, a row of blocks at a time: each block's
    // pixels are added in its own order (row after row, left to right), the blocks side by side
    // so that their additions overlap.
    const int first_c0 = (part.first_col + k - 1) / k * k;
    int across = 0;
    while (first_c0 + (across + 1) * k <= part.cols && first_c0 + across * k < part.end_col) ++across;
    // A row of blocks' sums: integers for bytes, float32 values otherwise.
    constexpr bool bytes = std::is_same_v<Pixel, std::uint8_t>;
    std::vector<std::conditional_t<bytes, std::uint32_t, float>> sums(static_cast<std::size_t>(across));
    for (int r0 = (part.first_row + k - 1) / k * k; r0 + k <= part.rows && r0 < part.end_row; r0 += k) {
        if constexpr (bytes) {
            // Sums of at most 64 bytes are integers below 2^24, which float32 holds exactly in
            // any order: added as integers, they are the same.
            const Pixel* first = block.data + (r0 - top) * block.stride + (first_c0 - left);
            if (k == widest_block) {
                sums_of_blocks(first, block.stride, across, sums.data());
            } else {
                std::fill(sums.begin(), sums.end(), 0u);
                for (int r = 0; r < k; ++r)
                    for (int b = 0; b < across; ++b)
                        for (int c = 0; c < k; ++c) sums[b] += first[r * block.stride + b * k + c];
            }
            block_sums(sums);
        } else {
            std::fill(sums.begin(), sums.end(), 0.0f);
            for (int r = r0; r < r0 + k; ++r) {
                const Pixel* row = block.data + (r - top) * block.stride + (first_c0 - left);
                for (int c = 0; c < k; ++c)
                    for (int b = 0; b < across; ++b) sums[b] = sums[b] + static_cast<float>(row[b * k + c]);
            }
            block_sums(sums);
        }
    }
}

// The order statistics that the rule reads.
struct Ranked {
    bool has_residuals = false, has_sums = false;
    float median_residual = 0.0f;
    float low_sum = 0.0f, high_sum = 0.0f;    // ranks lo and hi
    float least_sum = 0.0f, most_sum = 0.0f;  // ranks 0 and count - 1
    int block = widest_block;
};

// Ranks of the rule among `count` values: the median's, lo and hi.
std::size_t median_rank(std::size_t count) { return (count - 1) / 2; }
std::size_t low_rank(std::size_t count) { return (count - 1) / 200; }
std::size_t high_rank(std::size_t count) { return count - 1 - low_rank(count); }

Choice rule(const Ranked& r, int blur);

// Counts of values, in memory kept from one call to the next: 180 KB a worker that the system
// would otherwise fault in again on each call.
template <typename Count>
using CountVector = schedules::ReusedVector<Count>;

// The values of gray-level pictures' statistics, which are all small integers, counted: the same
// order statistics without sorting anything.
struct Counts {
    // |residual| <= 8 * 255; a block sum <= 64 * 255.
    static constexpr std::size_t residual_values = 8 * 255 + 1;
    CountVector<std::uint64_t> residuals = CountVector<std::uint64_t>(residual_values);
    CountVector<std::uint64_t> block_sums = CountVector<std::uint64_t>(widest_block * widest_block * 255 + 1);

    // Four tables, a column in each in turn, so that a run of equal values does not wait on
    // its own increments; folded into `residuals` at the end.
    CountVector<std::uint32_t> lanes = CountVector<std::uint32_t>(4 * residual_values);

    void count(const std::vector<std::uint16_t>& row) {
        std::uint32_t* lane = lanes.data();
        const std::size_t n = row.size(), quads = n / 4 * 4;
        for (std::size_t j = 0; j < quads; j += 4) {
            ++lane[row[j]];
            ++lane[residual_values + row[j + 1]];
            ++lane[2 * residual_values + row[j + 2]];
            ++lane[3 * residual_values + row[j + 3]];
        }
        for (std::size_t j = quads; j < n; ++j) ++lane[row[j]];
    }

    // Runs of equal sums (flat parts of the picture) counted at once, so that an increment does
    // not wait on the one before it.
    void count_sums(const std::vector<std::uint32_t>& sums) {
        const std::size_t n = sums.size();
        for (std::size_t j = 0; j < n;) {
            const std::uint32_t value = sums[j];
            std::size_t end = j + 1;
            while (end < n && sums[end] == value) ++end;
            block_sums[value] += end - j;
            j = end;
        }
    }

    // At most 2^18 + a row of residuals reach one lane, far below 2^32.
    void fold_lanes() {
        for (std::size_t v = 0; v < residual_values; ++v)
            residuals[v] += std::uint64_t{lanes[v]} + lanes[residual_values + v] + lanes[2 * residual_values + v] +
                            lanes[3 * residual_values + v];
        std::fill(lanes.begin(), lanes.end(), 0u);
    }

    void add(const Counts& other) {
        std::transform(residuals.begin(), residuals.end(), other.residuals.begin(), residuals.begin(), std::plus<>());
        std::transform(block_sums.begin(), block_sums.end(), other.block_sums.begin(), block_sums.begin(),
                       std::plus<>());
    }
};

// The value of rank `rank` (0-based, ascending) among the counted ones.
float counted_rank(const CountVector<std::uint64_t>& counts, std::uint64_t rank) {
    std::uint64_t seen = 0;
    for (std::size_t value = 0; value < counts.size(); ++value) {
        seen += counts[value];
        if (seen > rank) return static_cast<float>(value);
    }
    return static_cast<float>(counts.size() - 1);
}

std::uint64_t total(const CountVector<std::uint64_t>& counts) {
    return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

Ranked ranked(const Counts& c, int block) {
    Ranked r;
    r.block = block;
    if (const std::uint64_t n = total(c.residuals)) {
        r.has_residuals = true;
        r.median_residual = counted_rank(c.residuals, median_rank(n));
    }
    if (const std::uint64_t n = total(c.block_sums)) {
        r.has_sums = true;
        r.low_sum = counted_rank(c.block_sums, low_rank(n));
        r.high_sum = counted_rank(c.block_sums, high_rank(n));
        r.least_sum = counted_rank(c.block_sums, 0);
        r.most_sum = counted_rank(c.block_sums, n - 1);
    }
    return r;
}

}  // namespace

template <typename Pixel>
Statistics measure(GrayImage<Pixel> block, const Part& part) {
    Statistics s;
    s.block = checked_block(block, part);
    const std::int64_t rows = (part.end_row - part.first_row) / sample_stride(part) + 1;
    s.residuals.reserve(static_cast<std::size_t>(rows * std::max(part.end_col - part.first_col, 0)));
    const auto residuals = [&](const auto& row) { s.residuals.insert(s.residuals.end(), row.begin(), row.end()); };
    measure_into(block, part, s.block, residuals, [&](const auto& sums) {
        for (const auto sum : sums)
            if (std::isfinite(static_cast<float>(sum))) s.block_sums.push_back(static_cast<float>(sum));
    });
    return s;
}

template <typename Pixel>
Choice choose(GrayImage<Pixel> picture, int blur, int threads) {
    const int k = std::min({widest_block, picture.rows, picture.cols});
    // Bands of whole block rows, a few per thread.
    const int block_rows = (picture.rows + k - 1) / k;
    const int bands = std::max(1, std::min(block_rows, 4 * threads));
    auto band = [&](int index) {
        const int first = static_cast<int>(std::int64_t{block_rows} * index / bands) * k;
        const int end = std::min(static_cast<int>(std::int64_t{block_rows} * (index + 1) / bands) * k, picture.rows);
        const int top = std::max(first - 1, 0), bottom = std::min(end + 1, picture.rows);
        const GrayImage<Pixel> rows{picture.data + std::ptrdiff_t{top} * picture.stride, picture.stride, bottom - top,
                                    picture.cols};
        return std::pair{rows, Part{picture.rows, picture.cols, first, end, 0, picture.cols}};
    };
    if constexpr (std::is_same_v<Pixel, std::uint8_t>) {
        // Counts per worker, not per band: they add up in any order, and each is 180 KB to clear
        // and add, so a worker reads at least 2^20 pixels.
        const std::int64_t pixels = std::int64_t{picture.rows} * picture.cols;
        const int enough = static_cast<int>(std::min<std::int64_t>(1 + pixels / (std::int64_t{1} << 20), bands));
        const int workers = std::min({threads, schedules::usable_cores(), enough});
        // Each worker clears its own counts.
        std::vector<std::unique_ptr<Counts>> counts(static_cast<std::size_t>(workers));
        schedules::parallel_for(bands, workers, [&](int index, int worker) {
            const auto [rows, part] = band(index);
            std::unique_ptr<Counts>& held = counts[static_cast<std::size_t>(worker)];
            if (!held) held = std::make_unique<Counts>();
            Counts& mine = *held;
            measure_into(rows, part, k, [&](const std::vector<std::uint16_t>& row) { mine.count(row); },
                         [&](const std::vector<std::uint32_t>& sums) { mine.count_sums(sums); });
        });
        // A worker that took no band holds no counts.
        counts.erase(std::remove(counts.begin(), counts.end(), nullptr), counts.end());
        for (auto& c : counts) c->fold_lanes();
        for (std::size_t worker = 1; worker < counts.size(); ++worker) counts[0]->add(*counts[worker]);
        return rule(ranked(*counts[0], k), blur);
    } else {
        std::vector<Statistics> parts(static_cast<std::size_t>(bands));
        schedules::parallel_for(bands, threads, [&](int index, int) {
            const auto [rows, part] = band(index);
            parts[static_cast<std::size_t>(index)] = measure(rows, part);
        });
        std::size_t residuals = 0, block_sums = 0;
        for (const Statistics& part : parts) {
            residuals += part.residuals.size();
            block_sums += part.block_sums.size();
        }
        Statistics all = std::move(parts[0]);
        all.residuals.reserve(residuals);
        all.block_sums.reserve(block_sums);
        for (int index = 1; index < bands; ++index) {
            const Statistics& part = parts[static_cast<std::size_t>(index)];
            all.residuals.insert(all.residuals.end(), part.residuals.begin(), part.residuals.end());
            all.block_sums.insert(all.block_sums.end(), part.block_sums.begin(), part.block_sums.end());
        }
        return choose(all, blur);
    }
}

Choice choose(Statistics& s, int blur) {
    Ranked r;
    r.block = s.block;
    if (!s.residuals.empty()) {
        r.has_residuals = true;
        r.median_residual = order_statistic(s.residuals, median_rank(s.residuals.size()));
    }
    if (!s.block_sums.empty()) {
        const std::size_t count = s.block_sums.size();
        const std::size_t lo = low_rank(count), hi = high_rank(count);
        r.has_sums = true;
        r.low_sum = order_statistic(s.block_sums, lo);
        r.high_sum = order_statistic(s.block_sums, hi);
        r.least_sum = *std::min_element(s.block_sums.begin(), s.block_sums.end());
        r.most_sum = *std::max_element(s.block_sums.begin(), s.block_sums.end());
    }
    return rule(r, blur);
}

namespace {

Choice rule(const Ranked& r, int blur) {
    const float sigma = r.median_residual * median_to_sigma;
    float contrast = 0.0f;
    if (r.has_sums) {
        const float area = static_cast<float>(r.block * r.block);
        contrast = (r.high_sum - r.low_sum) / area;
        if (contrast == 0.0f) contrast = (r.most_sum - r.least_sum) / area;
    }

    if (blur == 0) {
        blur = most_blur;
        for (int b = 1; b <= most_blur; ++b)
            if (step_to_noise[b - 1] * contrast >= 16.0f * sigma) {
                blur = b;
                break;
            }
    }
    const int b = std::min(blur, most_blur) - 1;  // beyond the table, its last column
    const float noise = sigma * noise_widths[b];
    const float step = contrast * step_peaks[b];
    const float high = std::max({0.25f * step, 4.5f * noise, std::min(6.0f * noise, 0.375f * step)});
    const float low = std::max({0.175f * step, 3.0f * noise, std::min(4.0f * noise, 0.25f * step)});
    return {blur, low, high, sigma, contrast};
}

}  // namespace

template Statistics measure(GrayImage<std::uint8_t>, const Part&);
template Statistics measure(GrayImage<std::uint16_t>, const Part&);
template Statistics measure(GrayImage<float>, const Part&);
template Choice choose(GrayImage<std::uint8_t>, int, int);
template Choice choose(GrayImage<std::uint16_t>, int, int);
template Choice choose(GrayImage<float>, int, int);

}  // namespace imaging::automatic
