// Hysteresis linking: breadth-first walks over the class map, with no bounds test thanks to its
// suppressed border.
#include "imaging/kernels/linking.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "imaging/kernels/kernel_table.hpp"

namespace imaging::kernels {

namespace {

static_assert((strong & 2) && (reached & 2) && !(weak & 2) && !(suppressed & 2),
              "strong and reached pixels are told apart from the others by bit 1");

// Walks from the queued positions (offsets into the map) over the pixels whose offsets lie in
// [low, high) and whose class `conducts` (weak ones, unless said otherwise), turning them into
// reached ones and telling `reach` of each.
template <typename Offset, typename Reach, typename Conducts = bool (*)(std::uint8_t)>
void walk(std::uint8_t* classes, std::ptrdiff_t stride, std::vector<Offset>& pending,
          std::ptrdiff_t low, std::ptrdiff_t high, Reach reach,
          Conducts conducts = [](std::uint8_t c) { return c == weak; }) {
    const std::ptrdiff_t neighbours[8] = {-stride - 1, -stride, -stride + 1, -1,
                                          1,           stride - 1, stride,  stride + 1};
    for (std::size_t head = 0; head < pending.size(); ++head) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(pending[head]);
        for (const std::ptrdiff_t step : neighbours) {
            const std::ptrdiff_t next = at + step;
            // The range is tested first: bytes of other stripes may be changing meanwhile.
            if (next >= low && next < high && conducts(classes[next])) {
                classes[next] = reached;
                reach(next);
                pending.push_back(static_cast<Offset>(next));
            }
        }
    }
}

// As walk, over weak pixels anywhere in a map that other walks change at the same time: each
// byte is read and claimed atomically, so that each pixel is reached by one walk.
template <typename Reach>
void walk_shared(std::uint8_t* classes, std::ptrdiff_t stride, std::vector<std::ptrdiff_t>& pending,
                 std::ptrdiff_t end, Reach reach) {
    const std::ptrdiff_t neighbours[8] = {-stride - 1, -stride, -stride + 1, -1,
                                          1,           stride - 1, stride,  stride + 1};
    for (std::size_t head = 0; head < pending.size(); ++head) {
        const std::ptrdiff_t at = pending[head];
        for (const std::ptrdiff_t step : neighbours) {
            const std::ptrdiff_t next = at + step;
            if (next < 0 || next >= end || __atomic_load_n(classes + next, __ATOMIC_RELAXED) != weak) continue;
            std::uint8_t expected = weak;
            if (__atomic_compare_exchange_n(classes + next, &expected, std::uint8_t{reached}, false, __ATOMIC_RELAXED,
                                            __ATOMIC_RELAXED)) {
                reach(next);
                pending.push_back(next);
            }
        }
    }
}

template <typename Offset>
void link_stripe_with(const ClassMap& map, int first, int end) {
    std::uint8_t* const begin = map.data + (first + 1) * map.stride;
    std::uint8_t* const stop = map.data + (end + 1) * map.stride;
    const std::ptrdiff_t low = begin - map.data, high = stop - map.data;
    std::vector<Offset> pending;
    for (std::uint8_t* p = begin;
         (p = static_cast<std::uint8_t*>(std::memchr(p, strong, static_cast<std::size_t>(stop - p)))) != nullptr;
         ++p) {
        pending.clear();
        pending.push_back(static_cast<Offset>(p - map.data));
        walk(map.data, map.stride, pending, low, high, [](std::ptrdiff_t) {});
    }
}

bool fits_int32(const ClassMap& map) {
    return static_cast<std::size_t>(map.rows + 2) * static_cast<std::size_t>(map.stride) <= INT32_MAX;
}

}  // namespace

void seeds_across(const ClassMap& map, int boundary, std::vector<std::ptrdiff_t>& seeds) {
    if (boundary <= 0 || boundary >= map.rows) return;
    for (const int r : {boundary - 1, boundary}) {
        const std::uint8_t* row = map.row(r);
        const std::ptrdiff_t other = r == boundary ? -map.stride : map.stride;
        for (int c = 0; c < map.cols; ++c) {
            // Strong and reached bytes have bit 1 set: skip eight bytes without one at a time.
            std::uint64_t eight;
            if (c + 8 <= map.cols && (std::memcpy(&eight, row + c, 8), (eight & 0x0202020202020202u) == 0)) {
                c += 7;
                continue;
            }
            if (row[c] < strong) continue;
            const std::uint8_t* across = row + c + other;
            if (across[-1] == weak || across[0] == weak || across[1] == weak) seeds.push_back(row + c - map.data);
        }
    }
}

void link_across(const ClassMap& map, std::vector<std::ptrdiff_t>& seeds, const EdgeMap& edges) {
    walk_shared(map.data, map.stride, seeds, (map.rows + 2) * map.stride, [&](std::ptrdiff_t at) {
        const std::ptrdiff_t r = at / map.stride - 1 - edges.ring, c = at % map.stride - 1 - edges.ring;
        // Pixels of the ring link others but are not part of the map.
        if (r < 0 || r >= map.rows - 2 * edges.ring || c < 0 || c >= map.cols - 2 * edges.ring) return;
        if (edges.values) edges.values[r * edges.stride + c] = 255.0f;
        if (edges.bytes) edges.bytes[r * edges.stride + c] = edges.on;
    });
}

void link_stripe(const ClassMap& map, int first, int end) {
    if (fits_int32(map))
        link_stripe_with<std::int32_t>(map, first, end);
    else
        link_stripe_with<std::int64_t>(map, first, end);
}

void link_from(const ClassMap& map, std::vector<std::ptrdiff_t>& starts,
               const std::function<void(std::ptrdiff_t)>& reach) {
    walk(map.data, map.stride, starts, 0, (map.rows + 2) * map.stride, [&](std::ptrdiff_t at) {
        if (reach) reach(at);
    });
}

bool flood_from(const ClassMap& map, std::ptrdiff_t start, std::vector<std::ptrdiff_t>& pending,
                const std::function<void(std::ptrdiff_t)>& reach) {
    bool strong_met = map.data[start] == strong;
    map.data[start] = reached;
    pending.assign(1, start);
    walk(map.data, map.stride, pending, 0, (map.rows + 2) * map.stride, reach, [&](std::uint8_t c) {
        strong_met |= c == strong;
        return c == weak || c == strong;
    });
    return strong_met;
}

}  // namespace imaging::kernels
