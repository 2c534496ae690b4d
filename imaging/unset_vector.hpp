// Vectors whose new values are left unset, for buffers written whole before they are read: a
// std::vector would first write zeros over every value, on one thread. Their memory is kept from
// one call to the next, as the detector's scratch memory is.
#pragma once

#include <new>
#include <utility>
#include <vector>

#include "imaging/schedules/reused_memory.hpp"

namespace imaging {

template <typename T>
struct Unset : schedules::Reused<T> {
    template <typename U>
    struct rebind {
        using other = Unset<U>;
    };

    Unset() = default;
    template <typename U>
    Unset(const Unset<U>&) noexcept {}

    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U* p, Arguments&&... arguments) {
        ::new (static_cast<void*>(p)) U(std::forward<Arguments>(arguments)...);
    }
};

template <typename T>
using UnsetVector = std::vector<T, Unset<T>>;

}  // namespace imaging
